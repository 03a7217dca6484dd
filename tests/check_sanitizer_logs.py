#!/usr/bin/env python
"""Reads the AddressSanitizer/UndefinedBehaviorSanitizer logs of a run.

Fails on any ASan error or UBSan report, on any leak whose allocation stack
passes through this module, and on an empty log directory (a run that wrote
no log proves nothing); other leaks (the interpreter's own, kept until exit)
are counted and listed by their first frame.

    python tests/check_sanitizer_logs.py LOGDIR
"""
import argparse
import collections
import pathlib
import re
import sys

OURS = re.compile(r"norvane/|constants\.cpython|nv::")
# ASan starts its reports with "==PID==ERROR: AddressSanitizer: ..."; the
# leak reports and UBSan's "file:line:col: runtime error: ..." come bare.
REPORT_START = re.compile(r"^(?:==\d+==)?(?=ERROR: |Direct leak|Indirect leak|\S+:\d+:\d+: runtime error)", re.M)


def classify(text):
    """The reports of one log: (errors, leaks through us, first frames of other leaks)."""
    errors, ours, others = [], [], []
    for block in REPORT_START.split(text)[1:] if REPORT_START.search(text) else []:
        head = block.split("\n", 1)[0]
        if head.startswith("ERROR: LeakSanitizer"):
            continue  # the heading of the leak reports that follow
        if head.startswith("ERROR: ") or "runtime error:" in head:
            errors.append(block[:3000])
        elif head.startswith(("Direct leak", "Indirect leak")):
            if OURS.search(block):
                ours.append(block[:3000])
            else:
                frames = re.findall(r"#\d+ 0x[0-9a-f]+ in (\S+)", block)
                others.append(next((f for f in frames if not f.startswith(
                    ("__interceptor", "malloc", "calloc", "realloc", "_PyMem", "PyMem", "raw_"))), "?"))
    return errors, ours, others


def main(argv=None):
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Exit status 0 when no log holds an error or a leak through this module, 1 otherwise.")
    ap.add_argument("logdir", metavar="LOGDIR",
                    help="the directory of the run's logs (the log_path of ASAN_OPTIONS and UBSAN_OPTIONS)")
    logdir = pathlib.Path(ap.parse_args(argv).logdir)
    if not logdir.is_dir():
        print("check_sanitizer_logs.py: no log directory %s" % logdir, file=sys.stderr)
        return 1
    logs = sorted(p for p in logdir.glob("*") if p.is_file())
    if not logs:
        print("sanitizer logs: none in %s: the run under the sanitizers wrote nothing" % logdir)
        return 1
    errors, our_leaks, other_leaks = [], [], collections.Counter()
    for log in logs:
        e, o, others = classify(log.read_text(errors="replace"))
        errors += [(log.name, b) for b in e]
        our_leaks += [(log.name, b) for b in o]
        other_leaks.update(others)
    print("sanitizer logs: %d files, %d errors, %d leaks through this module, %d other leak reports"
          % (len(logs), len(errors), len(our_leaks), sum(other_leaks.values())))
    for where, n in other_leaks.most_common(10):
        print("  not ours: %d leak report(s) first in %s" % (n, where))
    for name, block in errors + our_leaks:
        print("---- %s\n%s" % (name, block))
    failed = len(errors) + len(our_leaks)
    if failed:
        print("%d reports failed (%d errors, %d leaks through this module)" % (failed, len(errors), len(our_leaks)))
        return 1
    print("passed: %d logs, no ASan error, no UBSan report, no leak through this module" % len(logs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
