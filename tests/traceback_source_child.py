"""A child of test_traceback_source: one failed import of the module and the
module's entries of its formatted traceback, each with the line printed
under it.

    python traceback_source_child.py failing-step ROW [LINE]
    python traceback_source_child.py failure-path-oom

failing-step runs the row's set-up, then imports the module; a row out of
memory instead makes the import's allocations fail one at a time, each in a
process forked for it (forkloop), until a failure's entry names LINE. Prints
[the exception's class name, [[function, line, printed], ...], warnings].

failure-path-oom makes each allocation after the refusal of the version
pattern fail in turn, each in a forked process, and prints one outcome per
allocation: [k, untouched, the refusal itself, its class name, the entries,
(the printed statement, once untouched)].
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import forkloop  # noqa: E402
from childlib import FILE, FUNCTION, at_first_read, entries  # noqa: E402

VERSION_PATTERN = "^([>=<]"


def refuse_version_pattern(before=None):
    """re.compile refusing the version pattern, before() run first."""
    import re

    real = re.compile

    def compile(p, *a):
        if isinstance(p, str) and p.startswith(VERSION_PATTERN):
            error = re.error("refused")
            if before is not None:
                before(error)
            raise error
        return real(p, *a)

    re.compile = compile


class Unformattable:
    def __format__(self, spec):
        raise ValueError("no format")


def block_threading():
    import logging  # noqa: F401  imported first, as a host has it

    sys.modules["threading"] = None


SETUPS = {
    "a host import": block_threading,
    "a name lookup": lambda: at_first_read("re", lambda ns: ns.pop("re")),
    "a pattern compile": refuse_version_pattern,
    "a walked name rebound to an int":
        lambda: at_first_read("PY_ENCODINGS", lambda ns: ns.__setitem__("PY_ENCODINGS", 5)),
    "a dict rebound to a tuple":
        lambda: at_first_read("MYSQL_ENCODINGS", lambda ns: ns.__setitem__("MYSQL_ENCODINGS", ())),
    "the generator's element":
        lambda: at_first_read("EXTENSIONS", lambda ns: ns.__setitem__("EXTENSIONS", [Unformattable()])),
}


def printed_entries(error):
    """The module's entries of the formatted traceback: [function, line,
    the line printed under it, "" for none]."""
    import traceback

    text = "".join(traceback.format_exception(type(error), error, error.__traceback__)) if error else ""
    lines = text.splitlines()
    out = []
    for i, line in enumerate(lines):
        if line.startswith('  File "%s", line ' % FILE):
            number, function = line.split(", line ", 1)[1].split(", in ", 1)
            printed = lines[i + 1] if i + 1 < len(lines) and lines[i + 1].startswith("    ") else ""
            out.append([function, int(number), printed.strip()])
    return out


def import_module():
    import norvane.constants  # noqa: F401


def oom_failure(line):
    """The first failure of a single allocation whose module entry names
    line, its report made in the forked child that met it; None if none."""
    import logging  # noqa: F401
    import re  # noqa: F401
    import threading  # noqa: F401

    def child(k):
        trial = forkloop.attempt(k, import_module)
        found = [[tb.tb_frame.f_code.co_name, tb.tb_lineno] for tb in walk(trial.error)]
        if isinstance(trial.error, MemoryError) and found[:1] == [[FUNCTION, line]]:
            return {"kind": "found", "report": [type(trial.error).__name__, printed_entries(trial.error), []]}
        return {"kind": trial.kind}

    results = forkloop.sweep(child, done=lambda rs: rs[-1]["kind"] in ("found", "untouched"), limit=20000)
    return results[-1].get("report") if results else None


def walk(error):
    tb = error.__traceback__ if error is not None else None
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == FILE:
            yield tb
        tb = tb.tb_next


def failing_step(row, line=None):
    if line is not None:
        return oom_failure(int(line))
    import warnings

    SETUPS[row]()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            import_module()
            error = None
        except Exception as e:
            error = e
    warned = [[w.category.__name__, str(w.message)] for w in caught]
    return [type(error).__name__ if error else None, printed_entries(error), warned]


def failure_path_oom():
    import _testcapi

    refused = []
    k_now = [None]

    def fail_from_here(error):
        refused.append(error)
        _testcapi.set_nomemory(k_now[0], k_now[0] + 1)

    refuse_version_pattern(fail_from_here)

    def child(k):
        k_now[0] = k
        try:
            import_module()
            error = None
        except BaseException as e:  # noqa: BLE001  any outcome is reported
            error = e
        untouched = forkloop.untouched(k)
        _testcapi.remove_mem_hooks()
        report = {"kind": "untouched" if untouched else "reached",
                  "outcome": [k, untouched, bool(refused) and error is refused[0], type(error).__name__,
                              entries(error.__traceback__) if error is not None else []]}
        if untouched:
            report["outcome"].append([p for _, _, p in printed_entries(error) if p.startswith("regex_version")])
        return report

    results = forkloop.sweep(child, limit=2000)
    return [r.get("outcome", [r["k"], r["kind"]]) for r in results]


def main():
    case, *args = sys.argv[1:]
    result = {"failing-step": failing_step, "failure-path-oom": failure_path_oom}[case](*args)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
