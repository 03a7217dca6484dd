"""A child of test_source_offer: a process that has imported neither
linecache nor traceback nor logging, with logging blocked, imports the
module, which fails at its first definition. Prints one JSON document:
the failure, the module's entries, and every module imported and file
opened from the import's start to its end.

It imports nothing of the tests' helpers (they import modules of their
own), only what the interpreter has at its start.
"""
import sys

WATCHED = ("linecache", "traceback", "logging")
# 3.13 imports linecache at start-up; a host may not have.
sys.modules.pop("linecache", None)
# The host's loading of any extension module encodes the module's name as
# ASCII, which under -X dev looks the codec up (importing encodings.ascii).
"constants".encode("ascii")
if sys.implementation.name == "pypy":
    import cpyext  # noqa: F401  what PyPy loads any extension module with
before = [m for m in WATCHED if m in sys.modules]
sys.modules["logging"] = None

opened = []
recording = [False]


def audit(event, args):
    if recording[0] and event == "open":
        opened.append(str(args[0]))


sys.addaudithook(audit)
recording[0] = True
open(__file__, "rb").close()  # the hook sees this process's opens
recording[0] = False
audited = opened == [__file__]
del opened[:]

modules = set(sys.modules)
recording[0] = True
try:
    import norvane.constants  # noqa: F401
    error = None
except Exception as e:
    error = e
recording[0] = False
imported = sorted(set(sys.modules) - modules - {"norvane"})

found = []
tb = error.__traceback__ if error is not None else None
while tb is not None:
    if tb.tb_frame.f_code.co_filename == "norvane/constants":
        found.append([tb.tb_frame.f_code.co_name, tb.tb_lineno])
    tb = tb.tb_next

import json  # noqa: E402  only now: the report's

print(json.dumps({"error": [type(error).__name__, str(error)] if error else None, "entries": found,
                  "before": before, "imported": imported, "opened": opened, "audited": audited}))
