#!/usr/bin/env python
"""Out-of-memory at every allocation of ``import norvane.constants``.

For k = 0, 1, 2, ... a fresh process (forked from a parent that has imported
logging, re, threading and the norvane package, but never the module) makes
the k-th allocation after ``_testcapi.set_nomemory(k, k + 1)`` fail, once,
and imports the module. Every k must end in success or an exception: no
crash, no hang, no SystemError; at most one traceback entry of the module,
a "genexpr" entry only beneath it at the same line, at the line the plain
module names; and after the hooks are removed a new import in the same
process succeeds and is complete.

The sweep stops after a run of imports that never reached the failing
allocation. Exit status 1 on any problem.

    python tests/oom_sweep.py [--jobs N] [--window W] [--stop-after N] [--json FILE]

The parts: forkloop.py (the loop, one child per k, and its probe),
oom_server.py (the fork server the children come from), oom_oracle.py (what
a correct failure is) and oom_crashes.py (whose a crash is).
"""
import argparse
import collections
import faulthandler
import importlib.util
import json
import os
import shutil
import signal
import sys
import tempfile
import time

import logging  # noqa: F401  (pre-imported, as the server has them)
import re  # noqa: F401
import threading  # noqa: F401

try:
    import norvane  # noqa: F401  the namespace package, not the module
except ImportError:
    norvane = None  # reported by main(), after --help has had its say
try:
    import _testcapi
except (ImportError, OSError):  # PyPy's builds itself from a source it may lack
    _testcapi = None
import childlib
import forkloop
import oom_crashes
import oom_oracle
from oom_server import ForkServer, end_children

# The plain module's source, and the files of the sweep's own code: the
# Python frames of a crash that are not the interpreter's library.
PLAIN_FILE = childlib.TEXT
OWN_FILES = {os.path.abspath(PLAIN_FILE), os.path.abspath(__file__), os.path.abspath(forkloop.__file__)}


def import_module():
    import norvane.constants  # noqa: F401


class Sweep:
    """One sweep of the import: its settings, its fork server, and the
    directory its children write to. With plain_code (the hand-written
    plain-Python module, compiled beforehand) the children import that
    instead: the reference that says which crashes are the interpreter's
    own; only whether each import ends (and whether it reached allocation
    k) is reported then."""

    def __init__(self, workdir, window=1, plain_code=None):
        self.workdir, self.window, self.plain_code = workdir, window, plain_code
        self.server = None

    def start(self):
        # The server is forked from this object as it is now: its children
        # see these settings.
        self.server = ForkServer(self.child)
        return self

    def close(self):
        if self.server is not None:
            self.server.close()
            self.server = None

    # In the forked child.

    def child(self, k, path, go):
        """Writes k's report to path; its caller exits the process."""
        # Waits for go, a pipe: filled in advance in the sweep, written by
        # the debugger once attached. The same calls either way, so that
        # allocation k stays the same allocation.
        os.read(go[0], 1)
        os.close(go[0])
        os.close(go[1])
        crash_log = open(path + ".crash", "w")
        faulthandler.enable(crash_log)  # a crash then names the Python frames it hit
        report = self.plain_report(k) if self.plain_code else self.module_report(k)
        faulthandler.disable()
        crash_log.close()
        forkloop.write_report(path, report)

    def module_report(self, k):
        trial = forkloop.attempt(k, import_module, self.window)
        if trial.error is not None:
            report = oom_oracle.judge(trial.error)
            trial.error = None
        else:
            report = {"kind": trial.kind, "entries": [], "problems": [], "step": None, "line": None,
                      "message": None, "innermost": None, "host_fault": None}
        try:
            import norvane.constants as m
            if not oom_oracle.sound(m):
                report["problems"].append("re-import incomplete")
        except BaseException as e:  # noqa: BLE001
            report["problems"].append("re-import failed: %s: %s" % (type(e).__name__, e))
        return report

    def plain_report(self, k):
        import importlib.machinery

        loader = importlib.machinery.SourcelessFileLoader("norvane.constants", self.plain_code)
        spec = importlib.util.spec_from_loader("norvane.constants", loader)
        module = importlib.util.module_from_spec(spec)

        def run():
            sys.modules["norvane.constants"] = module
            loader.exec_module(module)
        return {"kind": forkloop.attempt(k, run, self.window).kind, "problems": []}

    # In the sweeping process.

    def path(self, k):
        return os.path.join(self.workdir, "%d.json" % k)

    def spawn(self, k):
        pid, _ = self.server.fork(k, self.path(k))
        return pid, self.path(k)

    def held(self, k):
        """k's child, held until its go descriptor is written: (pid, path, go)."""
        pid, go = self.server.fork(k, self.path(k), hold=True)
        return pid, self.path(k), go

    @staticmethod
    def collect(k, path, status):
        """k's result, with its crash log's frames and its stderr; what it
        left in the directory is removed."""
        result = forkloop.read_report(k, path, status)
        if result["kind"] == "crash":
            result["frames"], result["ours"] = oom_crashes.crash_frames(path)
        try:
            with open(path + ".stderr", errors="replace") as f:
                stderr = f.read()
        except OSError:
            stderr = ""
        if stderr:
            result["stderr"] = stderr[-4000:]
        remove_outputs(path)
        return result

    def run(self, jobs, stop_after, timeout):
        """Runs k = 0, 1, ... with up to jobs children at once, until
        stop_after consecutive imports (counted from the lowest k) never
        reached the failing allocation."""
        return forkloop.sweep(spawn=self.spawn, collect=self.collect, jobs=jobs, stop_after=stop_after,
                              timeout=timeout)

    def explain(self, k):
        return oom_crashes.explain_crash(k, self.held, self.workdir, OWN_FILES)


def remove_outputs(path):
    """A child's report and what it left beside it: its crash log and its stderr."""
    for leftover in (path, path + ".crash", path + ".stderr"):
        if os.path.exists(leftover):
            os.unlink(leftover)


def plain_crash_sites(workdir, window, jobs, stop_after, timeout):
    """The sites of the failing allocations at which the plain module's
    import crashes: a crash of the module at one of them is the host's."""
    import py_compile

    plain_code = os.path.join(workdir, "plain-constants.pyc")
    py_compile.compile(PLAIN_FILE, cfile=plain_code, doraise=True)
    plain = Sweep(workdir, window, plain_code).start()
    try:
        crashes = [r for r in plain.run(jobs, stop_after, timeout) if r["kind"] == "crash"]
        sites = []
        for r in crashes:
            verdict, _ = plain.explain(r["k"])
            if verdict is not None and verdict["site"] is not None:
                sites.append(verdict["site"])
        return sites, len(crashes)
    finally:
        plain.close()


def count(minimum):
    """An argparse type: an integer of at least minimum."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not a whole number" % text) from None
        if value < minimum:
            raise argparse.ArgumentTypeError("%d is less than %d" % (value, minimum))
        return value
    return parse


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text) from None
    if not value > 0:
        raise argparse.ArgumentTypeError("%r is not a positive number of seconds" % text)
    return value


def main():
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0].replace("``", ""),
        epilog="Needs norvane.constants installed (not imported) in this interpreter, and its _testcapi; gdb, "
               "when present, attributes each crash. Exit status 0 when every k passed, 1 otherwise.")
    ap.add_argument("--jobs", type=count(1), default=os.cpu_count() or 2, metavar="N",
                    help="children at once (default: the number of CPUs, %(default)s)")
    ap.add_argument("--stop-after", type=count(1), default=50, metavar="N",
                    help="untouched imports in a row that end the sweep (default %(default)s)")
    ap.add_argument("--timeout", type=seconds, default=60.0, metavar="SECONDS",
                    help="a child still running after this long is killed and counted as a hang "
                         "(default %(default)s)")
    ap.add_argument("--json", metavar="FILE", help="write every outcome to this file")
    ap.add_argument("--window", type=count(1), default=1, metavar="W",
                    help="fail this many consecutive allocations from k on: with 2, the failure path itself "
                         "(the traceback entry, the clean-up) meets a failing allocation too (default 1)")
    ap.add_argument("--only", type=count(0), metavar="K",
                    help="run this k alone (for a debugger: gdb -ex 'set follow-fork-mode child')")
    args = ap.parse_args()
    if _testcapi is None:
        sys.exit("oom_sweep.py: this interpreter (%s) has no _testcapi module, which makes the allocations "
                 "fail" % sys.executable)
    if norvane is None or importlib.util.find_spec("norvane.constants") is None:
        sys.exit("oom_sweep.py: norvane.constants is not installed for %s (pip install .)" % sys.executable)
    if "norvane.constants" in sys.modules:
        sys.exit("oom_sweep.py: the module must not be imported in the sweeping process")
    # The line of each definition, read from the module's source text.
    lines = childlib.definition_lines()
    if lines is None:
        sys.exit("oom_sweep.py: no norvane/constants and tools/definition_lines.py beside tests/ (%s): the "
                 "definitions' lines are read from them" % childlib.ROOT)
    in_private_directory(lambda workdir: sweep_all(args, lines, workdir))


def sweep_all(args, lines, workdir):
    sweep = Sweep(workdir, args.window).start()
    if args.only is not None:
        pid, path = sweep.spawn(args.only)
        _, status = os.waitpid(pid, 0)
        sweep.close()
        with open(path) if os.path.exists(path) else open(os.devnull) as f:
            print("status %d: %s" % (status, f.read() or "no report"))
        if os.path.exists(path + ".stderr"):
            with open(path + ".stderr", errors="replace") as f:
                sys.stderr.write(f.read())
        remove_outputs(path)
        return
    started = time.monotonic()
    results = sweep.run(args.jobs, args.stop_after, args.timeout)
    touched = [r for r in results if r["kind"] != "untouched"]
    kinds = collections.Counter(r["kind"] for r in touched)
    with_entry = sum(1 for r in touched if r.get("entries"))
    with_genexpr = sum(1 for r in touched if any(n == "genexpr" for n, _ in r.get("entries", [])))

    def plain_sites():
        sweep.close()  # its server has done its part: the plain module's comes next
        return plain_crash_sites(workdir, args.window, args.jobs, args.stop_after, args.timeout)
    oom_crashes.attribute(results, sweep.explain, plain_sites, PLAIN_FILE)
    sweep.close()
    # The lines named inside a definition, over the whole sweep. With a
    # wider window the allocation after a failed one is the failure path's
    # own, so only one failing at a time is read.
    if args.window == 1:
        oom_oracle.class_line_problems(results, lines)
        oom_oracle.display_line_problems(results)
    problems = [r for r in results if r["problems"]]
    host = [r for r in results if r.get("host_fault")]
    wrote = [r for r in results if r.get("stderr")]
    print("python %s: %d allocations swept in %.0fs (%d untouched after them), %d failing at a time"
          % (sys.version.split()[0], len(touched), time.monotonic() - started, len(results) - len(touched),
             args.window))
    for kind, n in kinds.most_common():
        print("  %-22s %d" % (kind, n))
    print("  with the module's traceback entry: %d, with a genexpr entry: %d" % (with_entry, with_genexpr))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f)
    if host:
        print("  of those, faults of the interpreter itself: %d" % len(host))
        for r in host[:5]:
            print("    k=%d %s (raised in %s)" % (r["k"], r["host_fault"], r.get("innermost")))
        for r in [r for r in host if r.get("trace")][:3]:
            print("    k=%d: the failing allocation and the crash:" % r["k"])
            for line in r["trace"].splitlines()[:60]:
                print("      " + line[:200])
    if wrote:
        # The interpreter's own messages (for example a bytearray freed
        # while a failing allocation left its buffer exported): shown below
        # only where they come with a problem, kept in --json.
        print("  children that wrote to stderr: %d (k=%s)"
              % (len(wrote), ", ".join(str(r["k"]) for r in wrote[:10]) + (", ..." if len(wrote) > 10 else "")))
    for r in problems[:40]:
        print("PROBLEM k=%d %s: %s" % (r["k"], r["kind"], "; ".join(r["problems"])))
        for line in (r.get("trace") or "\n".join(r.get("frames", []))).splitlines()[:40]:
            print("    " + line[:200])
        said = r.get("stderr", "").splitlines()
        if said:
            # Kept in the sessions' summary, which leaves out the indented lines.
            print("  k=%d wrote to stderr, last: %s" % (r["k"], said[-1][:200]))
        for line in said[-20:]:
            print("    stderr: " + line[:200])
    if problems:
        print("%d of %d k passed, %d failed" % (len(results) - len(problems), len(results), len(problems)))
    else:
        print("all %d k passed: each import ended in success or an exception, with the expected traceback "
              "entries, and a complete re-import" % len(results))
    sys.exit(1 if problems else 0)


def in_private_directory(run):
    """run(workdir): the children's reports, crash logs and stderr, and the
    debugger's scripts, go to a directory of this run's own (mode 0700,
    unpredictable name), removed when the sweep ends, however it ends."""
    parent = os.getpid()
    workdir = tempfile.mkdtemp(prefix="oom-sweep-")

    def stop(signum, frame):
        raise SystemExit(128 + signum)

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    try:
        run(workdir)
    finally:
        if os.getpid() == parent:  # never in a forked child on its way out
            for signum in (signal.SIGTERM, signal.SIGHUP):
                signal.signal(signum, signal.SIG_IGN)
            # An interrupted sweep still has children writing there (and, as a
            # subreaper, adopts the ones the fork server had in flight): they
            # end first, or a file made after rmtree listed the directory
            # keeps it.
            end_children()
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
