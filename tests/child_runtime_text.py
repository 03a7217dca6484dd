"""What tests/embed_version_text.c runs: the import under the version text
the test gave, reported as one JSON line (the outcome, the warnings)."""
import json
import sys
import warnings


def report():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            import norvane.constants as m
            result = ["module", len(m.MYSQL_ENCODINGS)]
        except ImportError as e:
            result = ["refused", str(e), "norvane.constants" in sys.modules]
    print(json.dumps([result, [str(w.message) for w in caught]]), flush=True)
