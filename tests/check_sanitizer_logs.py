#!/usr/bin/env python
"""Reads the AddressSanitizer/UndefinedBehaviorSanitizer logs of a run.

Fails on any ASan error or UBSan report, on any leak whose allocation stack
passes through this module, and on an empty log directory (a run that wrote
no log proves nothing); other leaks (the interpreter's own, kept until exit)
are counted and listed by their first frame.

An interpreter may keep at exit the strs it interned, the module's names
among them (3.13 makes a name immortal once its own code names it too, and
never frees it). With --interning PROBE_DIR, the logs and figures of
tests/interning_at_exit.py run by the same interpreter under the same
settings, a leak through the module that is a str (its stack: the
allocator, then the host's str constructor) is the host's keeping of an
interned name, if the probe's interned strs leaked alike; every other leak
through the module still fails. On an interpreter that frees them, no leak
is excused. (A str the module itself lost looks the same there: the session
of an interpreter that frees its interned strs catches that.) The probe's
own logs are judged with the rest.

    python tests/check_sanitizer_logs.py LOGDIR [--interning PROBE_DIR]
"""
import argparse
import collections
import json
import pathlib
import re
import sys

OURS = re.compile(r"norvane/|constants\.cpython|nv::")
# ASan starts its reports with "==PID==ERROR: AddressSanitizer: ..."; the
# leak reports and UBSan's "file:line:col: runtime error: ..." come bare.
REPORT_START = re.compile(r"^(?:==\d+==)?(?=ERROR: |Direct leak|Indirect leak|\S+:\d+:\d+: runtime error)", re.M)


# The allocation of a str: the allocator, then the host's str constructor,
# whichever code called it (the module's text maker, or the host's own on
# the module's behalf: the unmarshalling of a module it imports).
FRAME = re.compile(r"^\s*#(\d+) 0x[0-9a-f]+ (?:in (\S+))?(.*)$", re.M)
ALLOCATORS = ("__interceptor_malloc", "__interceptor_realloc", "__interceptor_calloc", "malloc", "realloc", "calloc")


def is_str(block):
    """Whether a leak's stack is the allocation of a str."""
    frames = []
    for _, function, _ in FRAME.findall(block):
        if not frames or function != frames[-1]:  # an inlined part of the same function
            frames.append(function)
    return len(frames) >= 2 and frames[0] in ALLOCATORS and frames[1] == "PyUnicode_New"


def classify(text, host_keeps_interned=False):
    """The reports of one log: (errors, leaks through us, leaks of our strs the
    host keeps, first frames of other leaks)."""
    errors, ours, kept, others = [], [], [], []
    for block in REPORT_START.split(text)[1:] if REPORT_START.search(text) else []:
        head = block.split("\n", 1)[0]
        if head.startswith("ERROR: LeakSanitizer"):
            continue  # the heading of the leak reports that follow
        if head.startswith("ERROR: ") or "runtime error:" in head:
            errors.append(block[:3000])
        elif head.startswith(("Direct leak", "Indirect leak")):
            if OURS.search(block):
                (kept if host_keeps_interned and is_str(block) else ours).append(block[:3000])
            else:
                frames = re.findall(r"#\d+ 0x[0-9a-f]+ in (\S+)", block)
                others.append(next((f for f in frames if not f.startswith(
                    ("__interceptor", "malloc", "calloc", "realloc", "_PyMem", "PyMem", "raw_"))), "?"))
    return errors, ours, kept, others


def host_keeps_interned(probe_dir):
    """Whether the probe's run leaked every str it interned (each object of
    that size, listed by LSan's report_objects), or none; None when its
    figures are missing."""
    try:
        with open(probe_dir / "probe.json") as f:
            probe = json.load(f)
    except (OSError, ValueError):
        return None
    objects = 0
    for log in probe_dir.glob("*"):
        if log.name != "probe.json":
            objects += len(re.findall(r"^0x[0-9a-f]+ \(%d bytes\)$" % probe["size"], log.read_text(errors="replace"),
                                      re.M))
    if objects not in (0, probe["count"]):
        return None
    return objects == probe["count"]


def main(argv=None):
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Exit status 0 when no log holds an error or a leak through this module, 1 otherwise.")
    ap.add_argument("logdir", metavar="LOGDIR",
                    help="the directory of the run's logs (the log_path of ASAN_OPTIONS and UBSAN_OPTIONS)")
    ap.add_argument("--interning", metavar="PROBE_DIR",
                    help="the logs and figures of tests/interning_at_exit.py run by the same interpreter")
    args = ap.parse_args(argv)
    logdir = pathlib.Path(args.logdir)
    if not logdir.is_dir():
        print("check_sanitizer_logs.py: no log directory %s" % logdir, file=sys.stderr)
        return 1
    keeps = False
    if args.interning:
        keeps = host_keeps_interned(pathlib.Path(args.interning))
        if keeps is None:
            print("check_sanitizer_logs.py: %s holds no complete run of tests/interning_at_exit.py" % args.interning,
                  file=sys.stderr)
            return 1
        print("sanitizer logs: this interpreter %s the strs it interned at exit (tests/interning_at_exit.py)"
              % ("keeps" if keeps else "frees"))
    logs = sorted(p for p in logdir.glob("*") if p.is_file())
    if not logs:
        print("sanitizer logs: none in %s: the run under the sanitizers wrote nothing" % logdir)
        return 1
    if args.interning:  # the probe's run is judged too
        logs += sorted(p for p in pathlib.Path(args.interning).glob("*") if p.is_file() and p.name != "probe.json")
    errors, our_leaks, kept, other_leaks = [], [], 0, collections.Counter()
    for log in logs:
        e, o, k, others = classify(log.read_text(errors="replace"), keeps)
        errors += [(log.name, b) for b in e]
        our_leaks += [(log.name, b) for b in o]
        kept += len(k)
        other_leaks.update(others)
    print("sanitizer logs: %d files, %d errors, %d leaks through this module, %d other leak reports, "
          "%d of the module's interned strs kept by the host"
          % (len(logs), len(errors), len(our_leaks), sum(other_leaks.values()), kept))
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
