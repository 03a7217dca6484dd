#!/usr/bin/env python
"""Reads the AddressSanitizer/UndefinedBehaviorSanitizer logs of a run.

Fails on any ASan error or UBSan report, and on any leak whose allocation
stack passes through this module; other leaks (the interpreter's own, kept
until exit) are counted and listed by their first frame.

    python tests/check_sanitizer_logs.py LOGDIR
"""
import collections
import pathlib
import re
import sys

OURS = re.compile(r"norvane/|constants\.cpython|nv::")


def main(logdir):
    logs = sorted(pathlib.Path(logdir).glob("*"))
    errors, our_leaks, other_leaks = [], [], collections.Counter()
    for log in logs:
        text = log.read_text(errors="replace")
        for block in re.split(r"\n(?=ERROR: |Direct leak|Indirect leak|\S+:\d+:\d+: runtime error)", text):
            if block.startswith("ERROR: AddressSanitizer") or "runtime error:" in block.split("\n", 1)[0]:
                errors.append((log.name, block[:3000]))
            elif block.startswith(("Direct leak", "Indirect leak")):
                if OURS.search(block):
                    our_leaks.append((log.name, block[:3000]))
                else:
                    frames = re.findall(r"#\d+ 0x[0-9a-f]+ in (\S+)", block)
                    first = next((f for f in frames if not f.startswith(("__interceptor", "malloc", "calloc",
                                                                        "realloc", "_PyMem", "PyMem", "raw_"))), "?")
                    other_leaks[first] += 1
    print("sanitizer logs: %d files, %d errors, %d leaks through this module, %d other leak reports"
          % (len(logs), len(errors), len(our_leaks), sum(other_leaks.values())))
    for where, n in other_leaks.most_common(10):
        print("  not ours: %d leak report(s) first in %s" % (n, where))
    for name, block in errors + our_leaks:
        print("---- %s\n%s" % (name, block))
    failed = len(errors) + len(our_leaks)
    print("%d passed, %d failed" % (len(logs) - min(failed, len(logs)), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
