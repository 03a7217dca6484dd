#!/usr/bin/env python
"""Out-of-memory at every allocation of ``import norvane.constants``.

For k = 0, 1, 2, ... a fresh process (forked from a parent that has imported
logging, re, threading and the norvane package, but never the module) makes
the k-th allocation after ``_testcapi.set_nomemory(k, k + 1)`` fail, once,
and imports the module. Every k must end in success or an exception: no
crash, no hang, no SystemError; at most one traceback entry of the module,
a "genexpr" entry only beneath it at the same line; and after the hooks are
removed a new import in the same process succeeds and is complete.

The sweep stops after a run of imports that never reached the failing
allocation. Exit status 1 on any problem.

    python tests/oom_sweep.py [--jobs N] [--window W] [--stop-after N] [--json FILE]
"""
import argparse
import collections
import faulthandler
import importlib.util
import json
import os
import shutil
import signal
import subprocess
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
from childlib import entries
from memcheck import EVAL, OURS  # the frames of the eval loop and of this module

FILE = "norvane/constants"
WINDOW = 1  # consecutive allocations that fail from k on (--window)
# The eval loop's report of a Python function whose frame could not be made
# under memory pressure and which returned without an exception set.
HOST_SYSTEM_ERROR = re.compile(r"(<function \S+ at 0x[0-9a-f]+> returned NULL without setting an exception"
                               r"|PyEval_EvalFrameEx returned NULL without setting an error)$")
SEQUENCE_TAIL = ["DEFAULT_AUTH_CFG", "__test__"]


# The line of each definition, read from the module's source text when the
# sweep starts (--help needs none).
LINES = {}
CLASSES = ["ConnectStatus", "AttrType", "TableReflectStatus"]


def load_lines():
    global LINES
    LINES = childlib.definition_lines()
    if LINES is None:
        sys.exit("oom_sweep.py: no norvane/constants and tools/definition_lines.py beside tests/ (%s): the "
                 "definitions' lines are read from them" % childlib.ROOT)


def quiet_members():
    """{class: [member]} of the members of the constant classes whose store
    makes no object, read from the text: a small int (the host's own
    objects) under a name that an earlier class's member made already (the
    name cache hands it out again). Only the class namespace's growth could
    fail there, and need not."""
    import ast

    with open(childlib.TEXT, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    made, quiet = set(), {}
    for node in tree.body:
        if not (isinstance(node, ast.ClassDef) and node.name in CLASSES):
            continue
        for s in node.body:
            if isinstance(s, ast.Assign) and isinstance(s.targets[0], ast.Name):
                name, value = s.targets[0].id, s.value
                small = isinstance(value, ast.Constant) and type(value.value) is int and -5 <= value.value <= 256
                if small and name in made:
                    quiet.setdefault(node.name, []).append(name)
                made.add(name)
    return quiet


def line_problems(error):
    """The module's entry must name the failing definition's line: one of
    the lines of the step that was running (the first name still unbound,
    as childlib.step_of reads the namespace, the entry's globals): its
    statement's, or that of a member, an inner display or an inner
    statement of the loop; line 1 for the set-up and after the sequence."""
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == FILE and code.co_name == "init norvane.constants":
            step = childlib.step_of(tb.tb_frame.f_globals)
            allowed = childlib.step_lines(step)
            if step == "logging":
                allowed = allowed | {1}  # registration and the import of logging leave the same namespace
            problems = []
            if tb.tb_lineno not in allowed:
                problems.append("entry at line %d in %s, not at %s" % (tb.tb_lineno, step or "the set-up",
                                                                       sorted(allowed)))
            return step, tb.tb_lineno, problems
        tb = tb.tb_next
    return None, None, []


def complete(m):
    names = list(vars(m))
    return names[-2:] == SEQUENCE_TAIL and len(m.MYSQL_ENCODINGS) == 114 and len(m.GUI_ENCODINGS) == 85


# "module": the children import the module; "plain": the hand-written
# plain-Python module, compiled beforehand (PLAIN_CODE), the reference that
# says which crashes are the interpreter's own.
MODE = "module"
PLAIN_FILE = childlib.TEXT
PLAIN_CODE = None


def plain_child(k, path):
    """The plain module's import under the same failing allocation: only
    whether it ends (and whether it reached allocation k) is reported."""
    import importlib.machinery

    loader = importlib.machinery.SourcelessFileLoader("norvane.constants", PLAIN_CODE)
    spec = importlib.util.spec_from_loader("norvane.constants", loader)
    module = importlib.util.module_from_spec(spec)
    _testcapi.set_nomemory(k, k + WINDOW)
    kind = "success"
    try:
        sys.modules["norvane.constants"] = module
        loader.exec_module(module)
        try:
            for _ in range(k + 2):
                probe = [None] * 4
            del probe
        except MemoryError:
            kind = "untouched"
    except BaseException as e:  # noqa: BLE001  any exception is an outcome
        kind = type(e).__name__
    _testcapi.remove_mem_hooks()
    with open(path, "w") as f:
        json.dump({"k": k, "kind": kind, "problems": []}, f)


def child(k, path, go):
    """Runs in the forked child; writes its report to path and exits."""
    error = None
    # Waits for go, a pipe: filled in advance in the sweep, written by the
    # debugger once attached. The same calls either way, so that allocation
    # k stays the same allocation.
    os.read(go[0], 1)
    os.close(go[0])
    os.close(go[1])
    crash_log = open(path + ".crash", "w")
    faulthandler.enable(crash_log)  # a crash then names the Python frames it hit
    if MODE == "plain":
        plain_child(k, path)
        return
    _testcapi.set_nomemory(k, k + WINDOW)
    try:
        import norvane.constants  # noqa: F401
        imported = True
    except BaseException as e:  # noqa: BLE001  any exception is an outcome
        imported = False
        error = e
    untouched = False
    if imported:
        # Each round allocates at least once: if the import never reached
        # the failing allocation, one of these meets it.
        try:
            for _ in range(k + 2):
                probe = [None] * 4
            del probe
        except MemoryError:
            untouched = True
    _testcapi.remove_mem_hooks()

    problems = []
    if error is not None:
        kind = type(error).__name__
        host_fault = None
        tb = error.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        innermost = tb.tb_frame.f_code.co_filename if tb is not None else None
        if isinstance(error, SystemError):
            if innermost not in (None, FILE) or HOST_SYSTEM_ERROR.match(str(error)):
                # The interpreter's own: raised by its eval loop while it ran
                # its own Python code (a C function there returned NULL with
                # no exception set), or a Python function whose frame could
                # not be made.
                host_fault = "SystemError: %s" % error
            else:
                problems.append("SystemError: %s" % error)
        found = entries(error.__traceback__)
        names = [n for n, _ in found]
        if names.count("init norvane.constants") > 1:
            problems.append("more than one module entry: %r" % found)
        if "genexpr" in names:
            i = names.index("genexpr")
            if i == 0 or found[i - 1][0] != "init norvane.constants" or found[i - 1][1] != found[i][1]:
                problems.append("genexpr entry not beneath the module entry: %r" % found)
        if set(names) - {"init norvane.constants", "genexpr"}:
            problems.append("unexpected entries: %r" % found)
        step, line, wrong_line = line_problems(error)
        problems += wrong_line
        if "norvane.constants" in sys.modules and not complete(sys.modules["norvane.constants"]):
            problems.append("incomplete module left in the module table")
        message = str(error)[:200]
        del error, tb
    else:
        kind = "untouched" if untouched else "success"
        found, message, innermost, host_fault = [], None, None, None
        step, line = None, None
    try:
        import norvane.constants as m
        if not complete(m):
            problems.append("re-import incomplete")
    except BaseException as e:  # noqa: BLE001
        problems.append("re-import failed: %s: %s" % (type(e).__name__, e))
    faulthandler.disable()
    crash_log.close()
    with open(path, "w") as f:
        json.dump({"k": k, "kind": kind, "entries": found, "problems": problems, "step": step, "line": line,
                   "message": message, "innermost": innermost, "host_fault": host_fault}, f)


class Template:
    """A fork server: every child is forked from one process that does
    nothing else, so that allocation k is the same allocation in the sweep
    and when k is run again under the debugger. Forked from the sweeping
    process, whose own state changes as it works (its polling loop allocates
    as time goes), it forks an intermediate that forks the child and exits:
    the child is then adopted by the sweeping process, a subreaper, which
    waits for it as for its own."""

    def __init__(self):
        import ctypes

        PR_SET_CHILD_SUBREAPER = 36
        if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        requests, self.requests = os.pipe()
        self.replies, replies = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.requests)
            os.close(self.replies)
            try:
                self.serve(requests, replies)
            finally:
                os._exit(0)
        os.close(requests)
        os.close(replies)

    @staticmethod
    def serve(requests, replies):
        import gc

        gc.disable()  # collections at fixed points only: the same state before every fork
        stream = os.fdopen(requests, "r")
        for line in iter(stream.readline, ""):
            k, path, hold = line.rstrip("\n").split("\t")
            go = os.pipe()
            if hold != "hold":
                os.write(go[1], b"x")
            gc.collect()
            inner_r, inner_w = os.pipe()
            middle = os.fork()
            if middle == 0:
                pid = os.fork()
                if pid == 0:
                    os.close(inner_r)
                    os.close(inner_w)
                    # What the child writes to stderr (the interpreter's own
                    # messages under memory pressure) goes to a file beside
                    # its report, shown only with a failure it may explain.
                    err = os.open(path + ".stderr", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    os.dup2(err, 2)
                    os.close(err)
                    gc.enable()
                    try:
                        child(int(k), path, go)
                    finally:
                        sys.stderr.flush()  # buffered on 3.8, and _exit flushes nothing
                        os._exit(0)
                os.write(inner_w, b"%d" % pid)
                os._exit(0)
            os.close(inner_w)
            os.close(go[0])
            os.close(go[1])
            pid = os.read(inner_r, 32)
            os.close(inner_r)
            # Once the intermediate has ended, the child is the sweeping
            # process's to wait for.
            os.waitpid(middle, 0)
            os.write(replies, b"%s %d\n" % (pid, go[1]))
        stream.close()

    def fork(self, k, path, hold):
        """Forks the child for k: its pid, and the descriptor (in the
        child) to write to when it is held until the debugger says go."""
        os.write(self.requests, ("%d\t%s\t%s\n" % (k, path, "hold" if hold else "")).encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = os.read(self.replies, 64)
            if not chunk:
                raise RuntimeError("the fork server ended")
            reply += chunk
        pid, go = reply.split()
        return int(pid), int(go)

    def close(self):
        os.close(self.requests)
        os.close(self.replies)
        os.waitpid(self.pid, 0)


TEMPLATE = None


def run_one(k, outdir, hold=False):
    path = os.path.join(outdir, "%d.json" % k)
    pid, go = TEMPLATE.fork(k, path, hold)
    return pid, path, go


GDB = """set pagination off
set breakpoint pending on
break fm_nomemory if FmData.count == {k}
call (long)write({go}, "x", 1)
continue
echo ==producer\\n
bt 40
py-bt
continue
echo ==crash\\n
bt 60
kill
quit
"""


def remove_outputs(path):
    """A child's report and what it left beside it: its crash log and its stderr."""
    for leftover in (path, path + ".crash", path + ".stderr"):
        if os.path.exists(leftover):
            os.unlink(leftover)


FRAME_FUNCTION = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+)")
PY_FRAME = re.compile(r'^\s*File "([^"]+)", line (\d+), in (\S+)')


def allocation_site(producer):
    """Where the failing allocation was made, in the terms the module and
    the plain module share: the C functions from the allocator out to the
    first frame of the eval loop, and the interpreter's own Python frames
    (gdb's py-bt) out to the first one that is neither its library's nor a
    frame of the interpreter's own C code. None when our code made the
    allocation itself (nothing of the host's to compare), or when the
    Python frames cannot be read (py-bt needs the interpreter's gdb
    support): such a crash cannot be shown to be the host's."""
    c_frames, python = [], []
    for line in producer.splitlines():
        if line.startswith("#"):
            if EVAL.search(line):
                break
            if OURS.search(line):
                return None
            m = FRAME_FUNCTION.match(line)
            c_frames.append(m.group(1) if m else "?")
    else:
        return None
    for line in producer.split("Traceback (most recent call first):", 1)[-1].splitlines() \
            if "Traceback (most recent call first):" in producer else []:
        m = PY_FRAME.match(line)
        if m is None:
            continue
        filename, lineno, function = m.groups()
        if filename.startswith("<frozen") or os.path.abspath(filename) in (PLAIN_FILE, os.path.abspath(__file__)):
            break
        python.append("%s:%s:%s" % (os.path.basename(filename), lineno, function))
    if not python:
        return None
    return [c_frames, python]


def explain_crash(k, outdir):
    """Runs k again under gdb: where the failing allocation was made and
    where the process died. Returns None when the crash did not come again,
    else the allocation's site (allocation_site), whether the crash stack
    holds any frame of ours, and the frames for the report."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return None, "gdb not available"
    pid, path, go = run_one(k, outdir, hold=True)
    script = os.path.join(outdir, "gdb-%d" % k)
    with open(script, "w") as f:
        f.write(GDB.format(k=k, go=go))
    try:
        out = subprocess.run([gdb, "-q", "-batch", "-iex", "add-auto-load-safe-path /", "-p", str(pid),
                              "-x", script], capture_output=True, text=True, timeout=300).stdout
    except subprocess.TimeoutExpired:
        out = ""
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        if os.path.exists(script):
            os.unlink(script)
        remove_outputs(path)
    crashed = re.search(r"^Program (received|terminated with) signal SIG(ABRT|SEGV|BUS|FPE|ILL|TRAP)", out, re.M)
    if "==producer" not in out or "==crash" not in out or not crashed:
        # Not reproduced: no verdict, so the crash stays a problem.
        return None, out[-2000:]
    producer, crash = out.split("==producer", 1)[1].split("==crash", 1)
    frames = [line for line in out.split("==producer", 1)[1].splitlines() if line.startswith(("#", "  File", "Traceback"))]
    crash_ours = any(OURS.search(line) for line in crash.splitlines() if line.startswith("#"))
    return {"site": allocation_site(producer), "crash_ours": crash_ours}, "\n".join(frames)


def plain_crash_sites(jobs, stop_after, timeout):
    """The sites of the failing allocations at which the plain module's
    import crashes: a crash of the module at one of them is the host's."""
    global MODE, PLAIN_CODE, TEMPLATE
    import py_compile

    PLAIN_CODE = os.path.join(WORKDIR, "plain-constants.pyc")
    py_compile.compile(PLAIN_FILE, cfile=PLAIN_CODE, doraise=True)
    MODE = "plain"  # before the fork server starts: its children read it
    TEMPLATE = Template()
    try:
        crashes = [r for r in sweep(jobs, stop_after, timeout, WORKDIR) if r["kind"] == "crash"]
        sites = []
        for r in crashes:
            verdict, _ = explain_crash(r["k"], WORKDIR)
            if verdict is not None and verdict["site"] is not None:
                sites.append(verdict["site"])
        return sites, len(crashes)
    finally:
        TEMPLATE.close()
        MODE = "module"


def sweep(jobs, stop_after, timeout, outdir):
    """Runs k = 0, 1, ... with up to jobs children at once, until stop_after
    consecutive imports (counted from the lowest k) never reached the
    failing allocation: an import that does not reach allocation k does not
    reach any later one either."""
    results = {}
    running = {}  # pid -> (k, path, started)
    next_k = 0
    prefix = 0  # every k below this one has a result

    def finished():
        return prefix >= stop_after and all(results[i]["kind"] == "untouched"
                                            for i in range(prefix - stop_after, prefix))

    while not finished():
        while len(running) < jobs:
            pid, path, _ = run_one(next_k, outdir)
            running[pid] = (next_k, path, time.monotonic())
            next_k += 1
        pid, status = os.waitpid(-1, os.WNOHANG)
        if pid == 0:
            now = time.monotonic()
            for p, (k, _, started) in list(running.items()):
                if now - started > timeout and k not in results:
                    os.kill(p, signal.SIGKILL)
                    results[k] = {"k": k, "kind": "hang", "problems": ["no end after %ss" % timeout]}
            time.sleep(0.001)
            continue
        k, path, _ = running.pop(pid)
        if k not in results:
            if os.WIFSIGNALED(status):
                try:
                    with open(path + ".crash") as f:
                        frames = [line.strip() for line in f if line.strip().startswith("File")]
                except OSError:
                    frames = []
                results[k] = {"k": k, "kind": "crash", "problems": ["signal %d" % os.WTERMSIG(status)],
                              "frames": frames,
                              "ours": any("norvane/constants" in line for line in frames)}
            elif not os.path.exists(path):
                results[k] = {"k": k, "kind": "no report",
                              "problems": ["exit %d without a report" % os.WEXITSTATUS(status)]}
            else:
                with open(path) as f:
                    results[k] = json.load(f)
        try:
            with open(path + ".stderr", errors="replace") as f:
                stderr = f.read()
        except OSError:
            stderr = ""
        if stderr and "stderr" not in results[k]:
            results[k]["stderr"] = stderr[-4000:]
        remove_outputs(path)
        while prefix in results:
            prefix += 1
    for p in running:
        os.kill(p, signal.SIGKILL)
    for p in running:
        os.waitpid(p, 0)
    return [results[k] for k in range(prefix)]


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
    global WINDOW, TEMPLATE
    WINDOW = args.window
    if _testcapi is None:
        sys.exit("oom_sweep.py: this interpreter (%s) has no _testcapi module, which makes the allocations "
                 "fail" % sys.executable)
    if norvane is None or importlib.util.find_spec("norvane.constants") is None:
        sys.exit("oom_sweep.py: norvane.constants is not installed for %s (pip install .)" % sys.executable)
    if "norvane.constants" in sys.modules:
        sys.exit("oom_sweep.py: the module must not be imported in the sweeping process")
    load_lines()
    TEMPLATE = Template()
    if args.only is not None:
        pid, path, _ = run_one(args.only, WORKDIR)
        _, status = os.waitpid(pid, 0)
        TEMPLATE.close()
        with open(path) if os.path.exists(path) else open(os.devnull) as f:
            print("status %d: %s" % (status, f.read() or "no report"))
        if os.path.exists(path + ".stderr"):
            with open(path + ".stderr", errors="replace") as f:
                sys.stderr.write(f.read())
        remove_outputs(path)
        return
    started = time.monotonic()
    results = sweep(args.jobs, args.stop_after, args.timeout, WORKDIR)
    touched = [r for r in results if r["kind"] != "untouched"]
    kinds = collections.Counter(r["kind"] for r in touched)
    with_entry = sum(1 for r in touched if r.get("entries"))
    with_genexpr = sum(1 for r in touched if any(n == "genexpr" for n, _ in r.get("entries", [])))
    # Every crash is ours unless shown to be the interpreter's: none of our
    # frames on the crash stack, or the plain module crashing when the same
    # allocation (the same site in the interpreter's code) fails.
    compare = []
    for r in [r for r in results if r["kind"] == "crash"]:
        verdict, trace = explain_crash(r["k"], WORKDIR)
        r["trace"] = trace
        if verdict is None:
            continue
        if not verdict["crash_ours"]:
            r["host_fault"] = "crash with none of the module's frames on its stack"
            r["problems"] = []
        elif verdict["site"] is not None:
            r["site"] = verdict["site"]
            compare.append(r)
    TEMPLATE.close()
    if compare and not os.path.exists(PLAIN_FILE):
        print("no plain module at %s to compare the %d crashes with our frames with: they stay failures"
              % (PLAIN_FILE, len(compare)))
    elif compare:
        sites, plain_crashes = plain_crash_sites(args.jobs, args.stop_after, args.timeout)
        print("the plain module, for the %d crashes with our frames: %d crashes, %d at a known site"
              % (len(compare), plain_crashes, len(sites)))
        for r in compare:
            if r["site"] in sites:
                r["host_fault"] = "the plain module crashes when the same allocation fails (%s)" % r["site"][1][0]
                r["problems"] = []
    # Every line of a constant class (its own, and each member's) is named
    # by some failure inside it: a member that recorded no line of its own
    # would leave its line unnamed. Its first failures (making the
    # namespace) and its last (calling type, binding the class) name the
    # class's own line. With a wider window the allocation after a failed
    # member's is the entry's own, so only one failing at a time is read.
    quiet = quiet_members()
    for cls in CLASSES if WINDOW == 1 else ():
        declaration = [LINES[cls]]
        members = sorted(v for k, v in LINES.items() if k.startswith(cls + "__"))
        inside = [r for r in results if r.get("step") == cls]
        seen = {r["line"] for r in inside}
        # Each member is named, in order, first and last the class's own
        # line; a member that makes no object (see quiet_members) may
        # never fail.
        named = [r["line"] for r in inside if r["line"] in members]
        must = set(members) - {LINES[cls + "__" + m] for m in quiet.get(cls, ())}
        if inside and not (seen <= set(members) | set(declaration) and named == sorted(named) and must <= seen
                           and inside[0]["line"] in declaration and inside[-1]["line"] in declaration):
            inside[0]["problems"].append("%s: entries name lines %s (first %d, last %d), not the class's (%s) "
                                         "first and last and each member's %s between"
                                         % (cls, sorted(seen), inside[0]["line"], inside[-1]["line"], declaration,
                                            members))
    problems = [r for r in results if r["problems"]]
    host = [r for r in results if r.get("host_fault")]
    wrote = [r for r in results if r.get("stderr")]
    print("python %s: %d allocations swept in %.0fs (%d untouched after them), %d failing at a time"
          % (sys.version.split()[0], len(touched), time.monotonic() - started, len(results) - len(touched),
             WINDOW))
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
        lines = r.get("stderr", "").splitlines()
        if lines:
            # Kept in the sessions' summary, which leaves out the indented lines.
            print("  k=%d wrote to stderr, last: %s" % (r["k"], lines[-1][:200]))
        for line in lines[-20:]:
            print("    stderr: " + line[:200])
    if problems:
        print("%d of %d k passed, %d failed" % (len(results) - len(problems), len(results), len(problems)))
    else:
        print("all %d k passed: each import ended in success or an exception, with the expected traceback "
              "entries, and a complete re-import" % len(results))
    sys.exit(1 if problems else 0)


# The children's reports, crash logs and stderr, and the debugger's
# scripts: in a directory of this run's own (mode 0700, unpredictable name),
# removed when the sweep ends, however it ends.
WORKDIR = None


def in_private_directory(run):
    global WORKDIR
    parent = os.getpid()
    WORKDIR = tempfile.mkdtemp(prefix="oom-sweep-")

    def stop(signum, frame):
        raise SystemExit(128 + signum)

    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    try:
        run()
    finally:
        if os.getpid() == parent:  # never in a forked child on its way out
            for signum in (signal.SIGTERM, signal.SIGHUP):
                signal.signal(signum, signal.SIG_IGN)
            # An interrupted sweep still has children writing there (and, as a
            # subreaper, adopts the ones the fork server had in flight): they
            # end first, or a file made after rmtree listed the directory
            # keeps it.
            end_children()
            shutil.rmtree(WORKDIR, ignore_errors=True)


def end_children():
    """Kills and reaps every child of this process, adopted ones too, until
    none is left."""
    while True:
        pids = set()
        for task in os.listdir("/proc/self/task"):
            try:
                with open("/proc/self/task/%s/children" % task) as f:
                    pids.update(int(p) for p in f.read().split())
            except OSError:
                pass
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in pids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


if __name__ == "__main__":
    in_private_directory(main)
