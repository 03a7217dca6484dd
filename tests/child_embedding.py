"""A round of tests/embed_twice.c: the import in a runtime of its own,
reported as one JSON line ("module" and what it holds, or "refused")."""
import json
import sys


def report():
    try:
        import norvane.constants as m
        names = list(vars(m))
        result = ["module", type(m.PY_ENCODINGS).__name__, len(m.PY_ENCODINGS), len(m.MYSQL_ENCODINGS),
                  names[-1], m.log is __import__("logging").getLogger("norvane")]
    except ImportError as e:
        result = ["refused", type(e).__name__, str(e), "norvane.constants" in sys.modules]
    print(json.dumps(result), flush=True)
