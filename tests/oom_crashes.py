"""The allocation sweep's attribution of crashes: every crash is the module's
unless shown to be the interpreter's. Each is run again under gdb, held
until the debugger is attached: a crash whose stack holds none of the
module's frames is the interpreter's; one with them is the interpreter's
only when the plain module crashes when the same allocation (the same site
in the interpreter's code) fails.
"""
import os
import re
import shutil
import signal
import subprocess

from memcheck import EVAL, OURS  # the frames of the eval loop and of this module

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

FRAME_FUNCTION = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+)")
PY_FRAME = re.compile(r'^\s*File "([^"]+)", line (\d+), in (\S+)')


def crash_frames(path):
    """The Python frames a crashed child's faulthandler wrote beside its
    report, and whether any is the module's."""
    try:
        with open(path + ".crash") as f:
            frames = [line.strip() for line in f if line.strip().startswith("File")]
    except OSError:
        frames = []
    return frames, any("norvane/constants" in line for line in frames)


def allocation_site(producer, own_files):
    """Where the failing allocation was made, in the terms the module and
    the plain module share: the C functions from the allocator out to the
    first frame of the eval loop, and the interpreter's own Python frames
    (gdb's py-bt) out to the first one that is neither its library's nor a
    frame of own_files (the plain module's, the sweep's own code). None
    when our code made the allocation itself (nothing of the host's to
    compare), or when the Python frames cannot be read (py-bt needs the
    interpreter's gdb support): such a crash cannot be shown to be the
    host's."""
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
        if filename.startswith("<frozen") or os.path.abspath(filename) in own_files:
            break
        python.append("%s:%s:%s" % (os.path.basename(filename), lineno, function))
    if not python:
        return None
    return [c_frames, python]


def explain_crash(k, start_held, outdir, own_files):
    """Runs k again under gdb: where the failing allocation was made and
    where the process died. start_held(k) -> (pid, path, go) starts k's
    child held until go is written. Returns (None, output) when the crash
    did not come again, else ({"site": allocation_site(...), "crash_ours":
    whether the crash stack holds any frame of ours}, the frames for the
    report)."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return None, "gdb not available"
    pid, path, go = start_held(k)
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
        for leftover in (path, path + ".crash", path + ".stderr"):
            if os.path.exists(leftover):
                os.unlink(leftover)
    crashed = re.search(r"^Program (received|terminated with) signal SIG(ABRT|SEGV|BUS|FPE|ILL|TRAP)", out, re.M)
    if "==producer" not in out or "==crash" not in out or not crashed:
        # Not reproduced: no verdict, so the crash stays a problem.
        return None, out[-2000:]
    producer, crash = out.split("==producer", 1)[1].split("==crash", 1)
    frames = [line for line in out.split("==producer", 1)[1].splitlines() if line.startswith(("#", "  File", "Traceback"))]
    crash_ours = any(OURS.search(line) for line in crash.splitlines() if line.startswith("#"))
    return {"site": allocation_site(producer, own_files), "crash_ours": crash_ours}, "\n".join(frames)


def attribute(results, explain, plain_sites, plain_file):
    """Marks each crash of results the interpreter's ("host_fault", no
    problems) where it is shown to be. explain(k) is explain_crash for the
    module's sweep; plain_sites() sweeps the plain module and returns the
    sites where it crashes and the number of its crashes, only when some
    crash with our frames needs them."""
    compare = []
    for r in [r for r in results if r["kind"] == "crash"]:
        verdict, trace = explain(r["k"])
        r["trace"] = trace
        if verdict is None:
            continue
        if not verdict["crash_ours"]:
            r["host_fault"] = "crash with none of the module's frames on its stack"
            r["problems"] = []
        elif verdict["site"] is not None:
            r["site"] = verdict["site"]
            compare.append(r)
    if compare and not os.path.exists(plain_file):
        print("no plain module at %s to compare the %d crashes with our frames with: they stay failures"
              % (plain_file, len(compare)))
    elif compare:
        sites, plain_crashes = plain_sites()
        print("the plain module, for the %d crashes with our frames: %d crashes, %d at a known site"
              % (len(compare), plain_crashes, len(sites)))
        for r in compare:
            if r["site"] in sites:
                r["host_fault"] = "the plain module crashes when the same allocation fails (%s)" % r["site"][1][0]
                r["problems"] = []
