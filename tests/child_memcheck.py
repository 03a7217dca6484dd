"""The scenarios tests/memcheck.py runs under valgrind:
python -m child_memcheck SCENARIO PLAIN_DIR (PLAIN_DIR null: the module).

Each prints, once its import has run, a line with the run's token
($NORVANE_MEMCHECK_TOKEN) and the file of the module imported: an
interpreter that runs no import (or no code at all) passes nothing. No JSON
report: memcheck's log is the report.
"""
import importlib
import os
import sys

from childlib import failing_rlock, stopped


def import_once():
    import norvane.constants as m
    assert len(m.MYSQL_ENCODINGS) == 114


def failed_then_successful():
    # logging and re imported first, as a server has them: only the module's
    # own call of threading.RLock meets the patch, a late step, so that the
    # failure path releases nearly everything the import makes.
    import logging  # noqa: F401
    import re  # noqa: F401
    with failing_rlock(OSError, "no lock"):
        try:
            import norvane.constants  # noqa: F401
        except OSError as e:
            where = stopped(e)
            if where is None or where[1] != "push_pull_semaphore":
                raise SystemExit("did not stop at the lock: %r" % (where,))
            del e
        else:
            raise SystemExit("did not fail")
    import norvane.constants as m
    assert len(m.MYSQL_ENCODINGS) == 114


def reload():
    import norvane.constants as m
    importlib.reload(m)
    assert len(m.MYSQL_ENCODINGS) == 114


SCENARIOS = {"import": import_once, "failed then successful import": failed_then_successful, "reload": reload}

if __name__ == "__main__":
    scenario, plain_dir = sys.argv[1:]
    if plain_dir:
        sys.path.insert(0, plain_dir)
    SCENARIOS[scenario]()
    m = sys.modules["norvane.constants"]
    print("memcheck ran", os.environ["NORVANE_MEMCHECK_TOKEN"], m.__file__, len(m.MYSQL_ENCODINGS))
