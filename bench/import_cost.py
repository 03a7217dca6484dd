#!/usr/bin/env python
"""Import cost of norvane.constants, measured against its floor and a baseline.

Every variant runs in a fresh interpreter that has already imported logging,
re and threading, as the server has, with the variant's directory first on
sys.path:

  module    import norvane.constants from the package as installed: a copy
            of the installed norvane/ directory, every file pip laid there
  python    the same import of a plain Python module with the same
            definitions (the module's source text norvane/constants,
            copied as constants.py and byte-compiled first)
  empty     an empty extension module of the same name, alone in its
            norvane/ (the floor of any extension module)
  host      just the host calls the module makes (7 compiles, getLogger,
            RLock, 3 type calls)
  bare      nothing more (subtracted from the instruction counts)

Each child runs with a fixed minimal environment (PATH and PYTHONHASHSEED=0
only) from an empty directory, which is sys.path[0] for -c: nothing of the
caller's environment or working directory moves the counts.

Figures: instructions of the whole process under callgrind, minus the bare
run; the file-system calls the process makes under the variant's norvane/
(valgrind's system-call trace: stats, opens and the directory's listing of
the import's finders); bytes and blocks the import allocates and keeps
(tracemalloc, after a collection); the size of the built module. Own work =
module - empty - host: it holds what the installed layout costs beyond the
shared object's own files.
The cyclic garbage collections that start inside each variant's import are
reported apart, with what they cost and the ratio without them, from one
more callgrind run per variant whose collector callbacks and import mark the
dumps (its prelude differs, so it shows where collections fall, not the
counts).

Wall clock: timed twice over, under two preludes. "warm": the child has
also loaded an extension module of the standard library that is a shared
object on this interpreter (the first of WARM_CANDIDATES that is), as a
server has loaded many before it imports this one; "cold": it has loaded
none, so the module's is the first shared object the process loads, which
costs the loader work that no server pays at this import. The warm figures
are the ones a server meets, and come first.

The import itself is timed in-process, all children pinned to one
core (as `taskset -c N` would; --cpu, by default the least busy core this
process may use), the variants interleaved in a shuffled order each round.
It prints each variant's median and quartiles, the module / python ratio of
every round's pair with the 95% interval of its median, and how busy the
core was with work not of this run (a loaded core makes the figures
meaningless).

    python bench/import_cost.py [--runs 400] [--cpu N] [--no-callgrind] [--markdown]

With --phases it instead times the phases of the import apart (finding the
spec, creating the module, executing it) for the module, python and empty
variants, in interleaved rounds pinned to one core as above, with the page
faults of each phase: where the wall clock goes that the instruction counts
do not weigh, such as loading a shared object.

    python bench/import_cost.py --phases [--runs 400] [--cpu N]

With --ab A B it instead compares two builds of the module, each a
site-packages directory (or any directory with norvane/ in it), whose whole
norvane/ is copied, every file as installed, or a built module file alone
(a file, or a CMake build directory holding one): both imported under the
warm prelude in interleaved
fresh processes, in a new random order each round, pinned to one core, with
the median of the per-round ratios B / A and its 95% interval, each one's
page faults and kept bytes, and (valgrind and readelf permitting) each
one's instructions, file-system calls under its norvane/, size, mappings,
writable pages, relative relocations and bound symbols. A site-packages
directory against its own module file is the installed layout's cost
against the shared object alone. The
paired rounds are what tell a lever of a few microseconds from the drift
between separate runs.

    python bench/import_cost.py --ab A B [--runs 400] [--cpu N] [--no-callgrind]

One run at a time: the variants' files sit at one fixed place (their paths
end up in hashed strs), so a second run while one is going is refused.

With --profile it instead builds the module with symbols (CMake, Release code
with -g and every definition step out of line), lays it in a copy of the
installed package in place of the installed build, runs the module and empty
variants under callgrind with a dump at the entry of every step of the
import, and prints where the instructions go: loading, creation, the
execution step's set-up, every definition (with the host calls it makes), the
close, and the rest of the process after the import.

    python bench/import_cost.py --profile [--markdown]

Debian's 3.14 and 3.15 run it inside the root filesystem of
tools/debian_root.py, from a venv of that interpreter with the module
installed (as noxfile.py runs commands there):

    python tools/debian_root.py run --bind $PWD --bind VENV --chdir $PWD -- \
        VENV/bin/python bench/import_cost.py
"""
import argparse
import compileall
import fcntl
import math
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Imported (byte-compiled) by every variant; only the host variant calls it,
# so that no variant pays for compiling source text of its own.
HOST_CALLS = r'''import logging, re, threading


def run():
    logging.getLogger("norvane")
    _x = r"\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$"
    re.compile(_x, re.IGNORECASE)
    re.compile(_x)
    re.compile(r"^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$)")
    re.compile(r"[^a-zA-Z0-9_-]")
    re.compile("^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$")
    re.compile(r":([\w\$]+)(?![:\w\$])", re.UNICODE)
    re.compile(r"[:\w\$\x5c]:([\w\$]+)(?![:\w\$])", re.UNICODE)
    threading.RLock()
    type("ConnectStatus", (), {"__module__": "norvane.constants", "__qualname__": "ConnectStatus", "__doc__": "d",
                              "ON": "Connected", "OFF": "Disconnected", "CONNECTING": "Connecting", "FAILED": "Failed"})
    type("AttrType", (), {"__module__": "norvane.constants", "__qualname__": "AttrType", "__doc__": "d",
                         "COLUMN": 1, "TOONE": 2, "TOMANY": 3})
    type("TableReflectStatus", (), {"__module__": "norvane.constants", "__qualname__": "TableReflectStatus",
                                   "__doc__": "d", "LISTED": 0, "REFLECTED": 1, "MAPPED": 2, "FAILED": 3})
'''

# The import's phases, each timed: finding the spec; creating the module (for
# an extension: loading its shared object and its creation step); executing
# it (for the plain module: reading and unmarshalling its .pyc, then running
# it), as the import statement does them; and the minor page faults each
# takes, read between the timed intervals.
PHASES_BODY = """import importlib.util, resource, time
_clock, _usage, _self = time.perf_counter, resource.getrusage, resource.RUSAGE_SELF
_fa = _usage(_self).ru_minflt
_a = _clock()
_spec = importlib.util.find_spec("norvane.constants")
_b = _clock()
_fb = _usage(_self).ru_minflt
_b2 = _clock()
_module = importlib.util.module_from_spec(_spec)
_c = _clock()
_fc = _usage(_self).ru_minflt
_c2 = _clock()
sys.modules[_spec.name] = _module
_spec.loader.exec_module(_module)
_d = _clock()
_fd = _usage(_self).ru_minflt
print(_b - _a, _c - _b2, _d - _c2, _fb - _fa, _fc - _fb, _fd - _fc)
"""

BODIES = {
    "module": "import norvane.constants",
    "python": "import norvane.constants",
    "empty": "import norvane.constants",
    "host": "bench_host.run()",
    "bare": "pass",
}

# The marks of the collection survey: the collector's callbacks and the code
# around the import call a function each of these names, out of line, so
# that callgrind dumps at each; the module also counts the collections that
# start inside the import, by generation.
GC_MARKS = r"""
#include <Python.h>

static int inside;
static long collections[3];

__attribute__((noinline)) void nv_mark_import_begin(void) { __asm__ volatile(""); }
__attribute__((noinline)) void nv_mark_import_end(void) { __asm__ volatile(""); }
__attribute__((noinline)) void nv_mark_gc_start(void) { __asm__ volatile(""); }
__attribute__((noinline)) void nv_mark_gc_stop(void) { __asm__ volatile(""); }

static PyObject *mark(PyObject *self, PyObject *args) {
    const char *phase;
    PyObject *info = NULL;
    if (!PyArg_ParseTuple(args, "s|O", &phase, &info)) return NULL;
    if (strcmp(phase, "begin") == 0) { inside = 1; nv_mark_import_begin(); }
    else if (strcmp(phase, "end") == 0) { nv_mark_import_end(); inside = 0; }
    else if (strcmp(phase, "start") == 0) {
        nv_mark_gc_start();
        PyObject *g = info != NULL ? PyDict_GetItemString(info, "generation") : NULL;
        long gen = g != NULL ? PyLong_AsLong(g) : -1;
        if (inside && gen >= 0 && gen < 3) collections[gen]++;
    } else nv_mark_gc_stop();
    Py_RETURN_NONE;
}

static PyObject *counts(PyObject *self, PyObject *unused) {
    return Py_BuildValue("[lll]", collections[0], collections[1], collections[2]);
}

static PyMethodDef methods[] = {
    {"mark", mark, METH_VARARGS, NULL}, {"counts", counts, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "bench_gcmarks", NULL, -1, methods};
PyMODINIT_FUNC PyInit_bench_gcmarks(void) { return PyModule_Create(&def); }
"""


class Missing(Exception):
    """A tool or a file the run needs is not there, or another run holds the
    working directory: one line, no traceback."""


def workdir_path():
    # A fixed place, not a random name: the paths end up in hashed strs, and
    # a different name each run would move the counts by a few thousand.
    return os.path.join(tempfile.gettempdir(), "norvane-import-cost-%d" % os.getuid())


def lock_workdir():
    """The open lock file of the working directory, held until this process
    ends; a second run is refused instead of removing the first's files."""
    path = workdir_path() + ".lock"
    f = open(path, "a+")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        f.seek(0)
        holder = f.read().strip() or "?"
        f.close()
        raise Missing("another run (pid %s) is using %s; run one at a time" % (holder, workdir_path()))
    f.seek(0)
    f.truncate()
    f.write("%d\n" % os.getpid())
    f.flush()
    return f


def compile_extension(source, target):
    cc = (sysconfig.get_config_var("CC") or "cc").split()
    if shutil.which(cc[0]) is None:
        raise Missing("%s not found (a C compiler builds the empty module)" % cc[0])
    subprocess.run(cc + ["-shared", "-fPIC", "-O2", "-I", sysconfig.get_paths()["include"], source, "-o", target],
                   check=True)


def installed_module():
    """The module file of the installed package (its directory is what pip
    laid)."""
    try:
        import norvane.constants as installed
    except ImportError as e:
        raise Missing("norvane.constants is not installed for %s (%s)" % (sys.executable, e))
    return installed.__file__


def lay(dest, so, package=None):
    """dest/norvane as the import finds it: a copy of the installed package
    directory package (every file, the module file replaced by so), or so
    alone without one. The module file's path in dest."""
    target = os.path.join(dest, "norvane")
    if package is None:
        os.makedirs(target)
    else:
        shutil.copytree(package, target, symlinks=True)
    so_path = os.path.join(target, "constants" + sysconfig.get_config_var("EXT_SUFFIX"))
    shutil.copy(so, so_path)  # over the installed build's copy
    return so_path


def prepare(workdir, module_so=None):
    """One directory per variant, each holding its norvane/constants, and the
    empty directory every child runs from. The module's is the installed
    package, module_so (by default the installed build) in it."""
    installed = installed_module()
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    dirs = {}
    for variant in BODIES:
        dirs[variant] = os.path.join(workdir, variant)
    for variant in ("python", "empty", "host", "bare"):
        os.makedirs(os.path.join(dirs[variant], "norvane"))
    dirs["cwd"] = os.path.join(workdir, "cwd")
    os.makedirs(dirs["cwd"])
    dirs["warm"] = warm_extension()
    module_so = lay(dirs["module"], module_so or installed, os.path.dirname(installed))
    # The module's source text, as the plain module it is.
    shutil.copy(os.path.join(HERE, os.pardir, "norvane", "constants"),
                os.path.join(dirs["python"], "norvane", "constants.py"))
    compileall.compile_dir(dirs["python"], quiet=1)
    with open(os.path.join(workdir, "bench_host.py"), "w") as f:
        f.write(HOST_CALLS)
    compileall.compile_file(os.path.join(workdir, "bench_host.py"), quiet=1)
    compile_extension(os.path.join(HERE, "empty_module.c"),
                      os.path.join(dirs["empty"], "norvane", "constants" + suffix))
    marks = os.path.join(workdir, "marks")
    os.makedirs(marks)
    with open(os.path.join(marks, "bench_gcmarks.c"), "w") as f:
        f.write(GC_MARKS)
    compile_extension(os.path.join(marks, "bench_gcmarks.c"), os.path.join(marks, "bench_gcmarks" + suffix))
    dirs["marks"] = marks
    return dirs, module_so


# Extension modules of the standard library, one of which the warm prelude
# loads: the first that is a shared object here (an interpreter may have any
# of them built in) and that the prelude's own imports have not loaded.
WARM_CANDIDATES = ("_json", "_bisect", "_heapq", "_random", "_struct", "_contextvars", "_opcode", "array",
                   "binascii", "select", "math", "zlib", "_codecs_jp", "_lsprof")  # Debian builds in all but the last two
FIND_WARM = """import importlib.machinery, importlib.util, json, logging, re, sys, threading
for name in %r:
    if name in sys.modules:
        continue
    spec = importlib.util.find_spec(name)
    if spec is not None and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        print(name)
        break
""" % (WARM_CANDIDATES,)


def warm_extension():
    """The extension module of the standard library the warm prelude loads."""
    name = subprocess.run([sys.executable, "-c", FIND_WARM], capture_output=True, text=True, env=env(),
                          check=True).stdout.strip()
    if not name:
        raise Missing("none of %s is a shared object on %s: no warm prelude" % (", ".join(WARM_CANDIDATES),
                                                                               sys.executable))
    return name


def code(dirs, variant, measure=""):
    # "module/warm": the module's variant after the warm prelude.
    variant, _, prelude_kind = variant.partition("/")
    prelude = ("import sys; sys.path[:0] = [%r, %r]\nimport logging, re, threading, bench_host\n"
               % (dirs[variant], os.path.dirname(dirs[variant])))
    if prelude_kind == "warm":
        prelude += "import %s\n" % dirs["warm"]
    body = BODIES.get(variant, BODIES["module"])  # the builds of --ab import the module too
    if measure == "time":
        # The seconds, and the page faults the import takes (minor ones: the
        # pages the loader maps and writes, and the heap's).
        return (prelude + "import resource, time\n_f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt\n"
                "_t0 = time.perf_counter()\n" + body
                + "\n_t1 = time.perf_counter()\n"
                "print(_t1 - _t0, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - _f0)\n")
    if measure == "phases":
        return prelude + PHASES_BODY
    if measure == "memory":
        return (prelude + "import gc, tracemalloc\ntracemalloc.start()\n" + body
                + "\ngc.collect()\nprint(tracemalloc.get_traced_memory()[0], len(tracemalloc.take_snapshot().traces))\n")
    if measure == "gc":
        # The marks come first, before the host's imports: the collections
        # those imports run wipe out what the marks themselves allocated.
        return ("import sys; sys.path.insert(0, %r)\nimport gc, bench_gcmarks\n"
                "gc.callbacks.append(bench_gcmarks.mark)\n" % dirs["marks"]
                + prelude + "bench_gcmarks.mark('begin')\n" + body
                + "\nbench_gcmarks.mark('end')\nprint(*bench_gcmarks.counts())\n")
    return prelude + body + "\n"


# --- two builds, paired --------------------------------------------------------

def find_build(path):
    """The module file a --ab argument names and the package directory it is
    laid in: (the file itself, None); (the one build for this interpreter at
    the top of the directory, None); or (the one in its norvane/, that
    norvane/, whose every file is imported as installed)."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    if os.path.isfile(path):
        if not path.endswith(suffix):
            raise Missing("%s is not a build for %s (its name does not end in %s)" % (path, sys.executable, suffix))
        return path, None
    top, inside = os.path.join(path, "constants" + suffix), os.path.join(path, "norvane", "constants" + suffix)
    found = [f for f in (top, inside) if os.path.isfile(f)]
    if len(found) != 1:
        raise Missing("%s holds %s constants%s (nor norvane/constants%s): name the file"
                      % (path, "no" if not found else "more than one", suffix, suffix))
    return (found[0], None) if found[0] == top else (found[0], os.path.dirname(found[0]))


def prepare_ab(workdir, builds):
    """A directory per build ("a", "b", names of one length: the paths end up
    in hashed strs), one for the bare run, and the empty one every child runs
    from."""
    dirs = {}
    for variant in ("a", "b", "bare"):
        dirs[variant] = os.path.join(workdir, variant)
    os.makedirs(os.path.join(dirs["bare"], "norvane"))
    for variant, (so, package) in zip("ab", builds):
        lay(dirs[variant], so, package)
    dirs["cwd"] = os.path.join(workdir, "cwd")
    os.makedirs(dirs["cwd"])
    dirs["warm"] = warm_extension()
    with open(os.path.join(workdir, "bench_host.py"), "w") as f:
        f.write(HOST_CALLS)
    compileall.compile_file(os.path.join(workdir, "bench_host.py"), quiet=1)
    return dirs


def elf_figures(so):
    """What readelf shows of the loader's work for a module file: its LOAD
    segments (one mapping each), the pages of its writable one, its relative
    relocations and its bound symbols (every other dynamic relocation names
    one); None without readelf."""
    readelf = shutil.which("readelf")
    if readelf is None:
        return None
    segments = subprocess.run([readelf, "-lW", so], capture_output=True, text=True, check=True).stdout
    relocations = subprocess.run([readelf, "-rW", so], capture_output=True, text=True, check=True).stdout
    page = os.sysconf("SC_PAGE_SIZE")
    loads = re.findall(r"^\s+LOAD\s+0x\S+\s+(0x\S+)\s+0x\S+\s+0x\S+\s+(0x\S+)\s+([RWE ]+?)\s+0x", segments, re.M)
    writable = sum((int(v, 16) + int(m, 16) + page - 1) // page - int(v, 16) // page for v, m, f in loads if "W" in f)
    kinds = re.findall(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+(R_\S+)", relocations, re.M)
    relative = sum("RELATIVE" in k for k in kinds)
    return {"mappings": len(loads), "writable pages": writable, "relative relocations": relative,
            "bound symbols": len(kinds) - relative}


def ab(args, builds):
    """The paired comparison of two module files."""
    workdir = fresh_workdir(args)
    try:
        if not args.no_callgrind:
            valgrind()
        dirs = prepare_ab(workdir, builds)
        ir, calls = {}, {}
        if not args.no_callgrind:
            bare = instructions(dirs, "bare")
            ir = {v: instructions(dirs, v) - bare for v in "ab"}
            calls = {v: file_calls(dirs, v) for v in "ab"}
        times, cpu, others = wall_clock(dirs, args.runs, args.cpu, variants=("a/warm", "b/warm"))
        kept = {v: int(statistics.median(one_value(dirs, v, "memory")[0] for _ in range(3))) for v in "ab"}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("CPython %s:" % sys.version.split()[0])
    for variant, (so, package) in zip("AB", builds):
        print("  %s = %s" % (variant, "the package as installed, %s: %s" % (package, " ".join(sorted(os.listdir(
            package)))) if package else "%s alone in norvane/" % so))
    elf = [elf_figures(so) for so, _ in builds]
    columns = ["size"] + (list(elf[0]) if elf[0] else []) + ["kept bytes"]
    columns += ["instructions", "file-system calls"] if ir else []
    print("  %-2s%s" % ("", "".join("%22s" % c for c in columns)))
    for variant, (so, _), figures in zip("AB", builds, elf):
        cells = [os.path.getsize(so)] + (list(figures.values()) if figures else [])
        cells += [kept[variant.lower()]] + ([ir[variant.lower()], calls[variant.lower()]] if ir else [])
        print("  %-2s%s" % (variant, "".join("%22s" % format(c, ",") for c in cells)))
    print("wall clock of the import itself on core %d, %d interleaved rounds, warm: after %s, a shared object, "
          "was loaded (us, median and quartiles):" % (cpu, args.runs, dirs["warm"]))
    for variant in "ab":
        q1, q2, q3 = quartiles([t[0] * 1e6 for t in times[variant + "/warm"]])
        print("  %-2s%9.1f  (%.1f-%.1f)  page faults %g" % (variant.upper(), q2, q1, q3,
                                                        statistics.median(t[1] for t in times[variant + "/warm"])))
    print_ratio("  B / A", [b[0] / a[0] for a, b in zip(times["a/warm"], times["b/warm"])])
    print_idle(cpu, others)
    return 0


def env():
    """The whole environment of every child: fixed and minimal."""
    return {"PATH": os.defpath, "PYTHONHASHSEED": "0"}


def valgrind():
    path = shutil.which("valgrind")
    if path is None:
        raise Missing("valgrind not found (needed for the instruction counts; --no-callgrind skips them)")
    return path


def instructions(dirs, variant):
    proc = subprocess.run([valgrind(), "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           sys.executable, "-c", code(dirs, variant)],
                          capture_output=True, text=True, env=env(), cwd=dirs["cwd"])
    m = re.search(r"Collected : (\d+)", proc.stderr)
    if proc.returncode != 0 or not m:
        raise RuntimeError(proc.stderr[-2000:])
    return int(m.group(1))


def file_calls(dirs, variant):
    """The system calls of a child's whole run that name a path under the
    variant's norvane/ (the directory itself included), from valgrind's
    trace of them: what the import's finders stat, open and list there."""
    proc = subprocess.run([valgrind(), "--tool=none", "--trace-syscalls=yes", sys.executable, "-c",
                           code(dirs, variant)], capture_output=True, text=True, env=env(), cwd=dirs["cwd"])
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    under = re.compile(r"^SYSCALL\[.*\(%s(?:/|\))" % re.escape(os.path.join(dirs[variant], "norvane")), re.M)
    return len(under.findall(proc.stderr))


def collections_inside(dirs, variant, outdir):
    """([collections by generation], instructions they cost) of the
    collections that start inside the variant's import."""
    out = os.path.join(outdir, variant + ".gc")
    marks = ("nv_mark_import_begin", "nv_mark_import_end", "nv_mark_gc_start", "nv_mark_gc_stop")
    proc = subprocess.run([valgrind(), "--tool=callgrind", "--compress-strings=no", "--callgrind-out-file=" + out]
                          + ["--dump-before=" + m for m in marks] + [sys.executable, "-c", code(dirs, variant, "gc")],
                          capture_output=True, text=True, env=env(), cwd=dirs["cwd"])
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    counts = [int(x) for x in proc.stdout.split()[-3:]]
    files = sorted((f for f in os.listdir(outdir) if f.startswith(variant + ".gc.")),
                   key=lambda f: int(f.rsplit(".", 1)[1]))
    cost, inside, previous = 0, False, ""
    for f in files:
        trigger, total, _, _ = parse_dump(os.path.join(outdir, f), "")
        # A dump holds what ran since the previous one: the one made at a
        # collection's stop holds that collection.
        if trigger.endswith("nv_mark_gc_stop") and previous.endswith("nv_mark_gc_start") and inside:
            cost += total
        if trigger.endswith("nv_mark_import_begin"):
            inside = True
        elif trigger.endswith("nv_mark_import_end"):
            inside = False
        previous = trigger
    return counts, cost


# user, nice, system, irq, softirq, steal: the fields of a /proc/stat cpu
# line (after its name) that count a core as busy.
BUSY = (0, 1, 2, 5, 6, 7)


def core_busy(cpu):
    """Seconds core cpu has been busy since boot."""
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0] == "cpu%d" % cpu:
                return sum(int(fields[1 + i]) for i in BUSY) / os.sysconf("SC_CLK_TCK")
    raise Missing("no cpu%d in /proc/stat" % cpu)


def least_busy(cpus):
    before = {c: core_busy(c) for c in cpus}
    time.sleep(0.5)
    return min(cpus, key=lambda c: (core_busy(c) - before[c], c))


def own_seconds():
    """CPU seconds of this process and of its children so far."""
    me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def wall_clock(dirs, runs, cpu, measure="time", variants=("module", "python", "empty", "host")):
    """{variant: [the seconds each child printed, a list per child]}, the core
    they ran on, and the share of the time that core spent on work not of
    this run. Every child runs pinned to that one core, the variants
    interleaved in a new order each round, so that drift and the order hit
    every variant alike."""
    allowed = os.sched_getaffinity(0)
    if cpu is None:
        cpu = least_busy(sorted(allowed))
    times = {v: [] for v in variants}
    order, shuffle = list(times), random.Random(0).shuffle
    os.sched_setaffinity(0, {cpu})  # the children inherit it
    try:
        busy, own, start = core_busy(cpu), own_seconds(), time.monotonic()
        for _ in range(runs):
            shuffle(order)
            for v in order:
                times[v].append(one_value(dirs, v, measure))
        busy, own, elapsed = core_busy(cpu) - busy, own_seconds() - own, time.monotonic() - start
    finally:
        os.sched_setaffinity(0, allowed)
    return times, cpu, max(0.0, busy - own) / elapsed


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4)
    return q1, q2, q3


def median_interval(values, level=0.95):
    """The median of values and a distribution-free interval that holds it
    with at least that probability: the order statistics the binomial
    distribution of n fair coins puts there."""
    xs, n = sorted(values), len(values)
    tail, k, below = (1 - level) / 2, 0, 0.0
    while k < n // 2:
        p = math.comb(n, k) / 2 ** n
        if below + p > tail:
            break
        below, k = below + p, k + 1
    if k == 0:  # too few rounds for any narrower interval
        return statistics.median(xs), xs[0], xs[-1]
    return statistics.median(xs), xs[k - 1], xs[n - k]


def print_ratio(label, pairs):
    """The per-round ratios' median with its interval, and their middle half."""
    mid, low, high = median_interval(pairs)
    q1, _, q3 = quartiles(pairs)
    print("%s, per round: median %.3f, 95%% interval of the median %.3f-%.3f, middle half of the rounds "
          "%.3f-%.3f" % (label, mid, low, high, q1, q3))


def print_idle(cpu, others):
    print("  core %d was busy with work not of this run %.1f%% of the time%s"
          % (cpu, others * 100, "" if others < 0.05 else ": not idle, the wall clock is not to be trusted"))


def one_value(dirs, variant, measure):
    out = subprocess.run([sys.executable, "-c", code(dirs, variant, measure)], capture_output=True, text=True,
                         env=env(), cwd=dirs["cwd"], check=True).stdout
    return [float(x) for x in out.split()]


# --- profile ---------------------------------------------------------------

# Dumps: at the entry of each of these, so each dump holds the instructions
# from the previous trigger to this one.
DUMPS = ["PyInit_constants", "*create_module*", "*exec_module*", "nv::define_*()",
         "nv::(anonymous namespace)::define_*()", "nv::fill_mysql_encodings()",
         "nv::(anonymous namespace)::release_names()"]
# What the module calls that the host variant also calls: the host's
# callables (compile, getLogger, RLock, type). str.format in the extension
# pattern goes through the same entry points but is the module's own work.
HOST_ENTRIES = ("PyObject_Vectorcall", "PyObject_VectorcallDict", "PyObject_CallFunctionObjArgs")
OWN_CALLS = ("define_regex_or_extensions",)


def build_profiled(workdir):
    """The module built for this interpreter with symbols and its steps out of line."""
    cmake = shutil.which("cmake") or os.path.join(os.path.dirname(sys.executable), "cmake")
    if not os.path.exists(cmake):
        raise Missing("cmake not found (--profile builds the module with it; pip install cmake)")
    root = os.path.dirname(HERE)
    build = os.path.join(workdir, "profile-build")
    subprocess.run([cmake, "-S", root, "-B", build, "-DPython_EXECUTABLE=" + sys.executable,
                    "-DCMAKE_BUILD_TYPE=Release", "-DNORVANE_PROFILE=ON"], check=True, capture_output=True)
    subprocess.run([cmake, "--build", build, "--parallel"], check=True, capture_output=True)
    [so] = [f for f in os.listdir(build) if f.startswith("constants") and f.endswith(".so")]
    return os.path.join(build, so)


def parse_dump(path, ours):
    """(trigger, total, host-call instructions made from our object, instructions
    of the creation step called in it) of one dump file."""
    trigger, total, host, create = "", 0, 0, 0
    ob = fn = cfn = None
    take_next = False
    with open(path) as f:
        for line in f:
            if take_next:
                take_next = False
                if ob and ours in ob and cfn and cfn.startswith(HOST_ENTRIES):
                    host += int(line.split()[1])
                elif cfn and "create_module(" in cfn and not (fn and "create_module(" in fn):
                    create += int(line.split()[1])
                continue
            if line.startswith("desc: Trigger:"):
                trigger = line.split("Trigger:", 1)[1].strip()
            elif line.startswith("totals:"):
                total = int(line.split()[1])
            elif line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("fn="):
                fn, cfn = line[3:].strip(), None
            elif line.startswith("cfn="):
                cfn = line[4:].strip()
            elif line.startswith("calls="):
                take_next = True
    return trigger, total, host, create


def dumps(dirs, variant, outdir, ours):
    out = os.path.join(outdir, variant + ".cg")
    cmd = [valgrind(), "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
           "--callgrind-out-file=" + out] + ["--dump-before=" + d for d in DUMPS] + \
          ["--dump-after=*exec_module*", sys.executable, "-c", code(dirs, variant)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env(), cwd=dirs["cwd"])
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    files = sorted((f for f in os.listdir(outdir) if f.startswith(variant + ".cg")),
                   key=lambda f: int(f.rsplit(".", 1)[1]) if f.rsplit(".", 1)[1].isdigit() else 10 ** 9)
    return [parse_dump(os.path.join(outdir, f), ours) for f in files]


def short(trigger):
    name = trigger.split("=", 1)[-1]
    name = name.replace("nv::(anonymous namespace)::", "").replace("nv::", "")
    return name.split("(")[0]


def profile(markdown):
    workdir = workdir_path()
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    try:
        valgrind()
        so = build_profiled(workdir)
        dirs, _ = prepare(workdir, module_so=so)
        outdir = os.path.join(workdir, "callgrind")
        os.makedirs(outdir)
        mod = dumps(dirs, "module", outdir, "/module/norvane/")
        emp = dumps(dirs, "empty", outdir, "/module/norvane/")
        bare = instructions(dirs, "bare")
    finally:
        if not os.environ.get("NORVANE_KEEP_PROFILE"):
            shutil.rmtree(workdir, ignore_errors=True)
    # Dump k holds what ran from trigger k-1 to trigger k: before PyInit,
    # before creation, before execution, before each step, before the
    # release of the names that follows __test__ and the registration, and
    # the end of the run.
    assert len(mod) == 3 + 32 + 2, [d[0] for d in mod]
    rows = [("loading: the larger object mapped, relocated, its symbols bound (vs. the empty module)",
             mod[0][1] - emp[0][1], 0),
            ("PyInit_constants and the host up to the creation step", mod[1][1], mod[1][2]),
            ("creation step", mod[2][3], 0),
            ("the host's import machinery up to the execution step (the empty module runs it too: "
             "taken off again in the last row)", mod[2][1] - mod[2][3], 0),
            ("execution step: checks, take-over, __builtins__", mod[3][1], mod[3][2])]
    for k in range(1, 33):
        name = short(mod[2 + k][0])
        _, total, host, _ = mod[3 + k]
        if any(o in name for o in OWN_CALLS):
            host = 0
        rows.append(("step %2d: %s%s" % (k, name, ", then __test__ and the registration" if k == 32 else ""), total, host))
    rows.append(("after the import: the rest of the run, teardown included (vs. all the empty module "
                 "does after its PyInit)",
                 mod[-1][1] - emp[-1][1], 0))
    total_net = sum(d[1] for d in mod) - bare
    empty_net = sum(d[1] for d in emp) - bare
    host_total = sum(h for _, _, h in rows)
    own_total = sum(t - h for _, t, h in rows)
    print("CPython %s, profile build (Release code with symbols), module variant" % sys.version.split()[0])
    print("net instructions: module %s, empty %s; host calls made %s; own work %s"
          % (format(total_net, ","), format(empty_net, ","), format(host_total, ","), format(own_total, ",")))
    fmt = "| %s | %s | %s | %s |" if markdown else "  %-78s %11s %11s %11s"
    print(fmt % ("part", "instructions", "host calls", "own"))
    if markdown:
        print("|---|---:|---:|---:|")
    for label, total, host in rows:
        print(fmt % (label, format(total, ","), format(host, ",") if host else "", format(total - host, ",")))


def positive(text):
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError("%r is not a positive number of runs" % text)
    return n


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=positive, default=400, metavar="N",
                    help="wall-clock runs per variant, interleaved (default: 400)")
    ap.add_argument("--cpu", type=int, metavar="N",
                    help="the core the wall-clock runs are pinned to (default: the least busy one allowed)")
    ap.add_argument("--no-callgrind", action="store_true",
                    help="skip the instruction counts and the collection survey (no valgrind needed)")
    ap.add_argument("--markdown", action="store_true",
                    help="also print the figures as table rows, for the README")
    ap.add_argument("--phases", action="store_true",
                    help="instead, time the import's phases (find, create, execute) in interleaved rounds")
    ap.add_argument("--ab", nargs=2, metavar=("A", "B"),
                    help="instead, compare two builds (module files, or directories holding one) in paired "
                         "interleaved rounds, warm: the median ratio B / A with its interval")
    ap.add_argument("--profile", action="store_true",
                    help="instead, build the module with symbols and print where its instructions go, step by step")
    args = ap.parse_args(argv)
    try:
        builds = [find_build(path) for path in args.ab] if args.ab else None
        held = lock_workdir()  # noqa: F841  (released when the process ends)
        if args.profile:
            return profile(args.markdown)
        if args.phases:
            return phases(args)
        if args.ab:
            return ab(args, builds)
        return measure(args)
    except Missing as e:
        print("%s: %s" % (ap.prog, e), file=sys.stderr)
        return 1


def fresh_workdir(args):
    workdir = workdir_path()
    if args.cpu is not None and args.cpu not in os.sched_getaffinity(0):
        raise Missing("core %d is not one this process may run on" % args.cpu)
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    return workdir


def phases(args):
    """The wall clock of each phase of the import, for the module, the plain
    module and the empty extension."""
    workdir = fresh_workdir(args)
    try:
        dirs, _ = prepare(workdir)
        variants = tuple(v + p for p in ("/warm", "") for v in ("module", "python", "empty"))
        times, cpu, others = wall_clock(dirs, args.runs, args.cpu, "phases", variants)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    names = ("find", "create", "execute", "all")
    print("CPython %s: the import's phases on core %d, %d interleaved rounds (us, median and quartiles); "
          "/warm: after %s, a shared object, was loaded" % (sys.version.split()[0], cpu, args.runs, dirs["warm"]))
    print("  %-12s %s%s" % ("", "".join("%-24s" % n for n in names), "page faults find/create/execute"))
    for v in variants:
        cells = []
        for j in range(len(names)):
            q1, q2, q3 = quartiles([(sum(t[:3]) if j == 3 else t[j]) * 1e6 for t in times[v]])
            cells.append("%-24s" % ("%.1f (%.1f-%.1f)" % (q2, q1, q3)))
        faults = "/".join("%g" % statistics.median(t[3 + j] for t in times[v]) for j in range(3))
        print("  %-12s %s%s" % (v, "".join(cells), faults))
    print_idle(cpu, others)
    return 0


def measure(args):
    version = sys.version.split()[0]
    workdir = fresh_workdir(args)
    try:
        if not args.no_callgrind:
            valgrind()
        dirs, so = prepare(workdir)
        size = os.path.getsize(so)
        ir, gc_inside = {}, {}
        if not args.no_callgrind:
            ir = {v: instructions(dirs, v) for v in BODIES}
            calls = {v: file_calls(dirs, v) for v in ("module", "python", "empty")}
            outdir = os.path.join(workdir, "callgrind")
            os.makedirs(outdir)
            gc_inside = {v: collections_inside(dirs, v, outdir) for v in ("module", "python")}
        timed = tuple(v + p for p in ("/warm", "") for v in ("module", "python", "empty", "host"))
        times, cpu, others = wall_clock(dirs, args.runs, args.cpu, variants=timed)
        faults = {v: statistics.median(t[1] for t in ts) for v, ts in times.items()}
        times = {v: [t[0] for t in ts] for v, ts in times.items()}
        kept = {}
        for v in ("module", "python"):
            runs = [one_value(dirs, v, "memory") for _ in range(3)]
            kept[v] = (int(statistics.median(r[0] for r in runs)), int(statistics.median(r[1] for r in runs)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("CPython %s, %d runs per variant" % (version, args.runs))
    if ir:
        net = {v: ir[v] - ir["bare"] for v in ("module", "python", "empty", "host")}
        own = net["module"] - net["empty"] - net["host"]
        print("instructions (callgrind, whole process minus a bare run):")
        for v in ("module", "python", "empty", "host"):
            print("  %-7s %12s" % (v, format(net[v], ",")))
        print("  own work (module - empty - host): %s" % format(own, ","))
        print("  module / python: %.3f" % (net["module"] / net["python"]))
        print("file-system calls under norvane/: %s" % ", ".join("%s %d" % kv for kv in calls.items()))
        (mod_counts, mod_cost), (py_counts, py_cost) = gc_inside["module"], gc_inside["python"]
        same = mod_counts == py_counts
        print("cyclic-garbage collections inside the import (by generation 0/1/2): %s"
              % ("the same in both variants" if same else "they differ"))
        print("  module  %-8s %12s instructions" % ("/".join(map(str, mod_counts)), format(mod_cost, ",")))
        print("  python  %-8s %12s instructions" % ("/".join(map(str, py_counts)), format(py_cost, ",")))
        if mod_cost or py_cost:
            print("  module / python without them: %.3f" % ((net["module"] - mod_cost) / (net["python"] - py_cost)))
    print("wall clock of the import itself on core %d, %d interleaved rounds (us, median and quartiles):"
          % (cpu, args.runs))
    for prelude, title in (("/warm", "warm: after %s, a shared object, was loaded" % dirs["warm"]),
                           ("", "cold: the module's is the process's first shared object")):
        print("  %s" % title)
        for v in ("module", "python", "empty", "host"):
            q1, q2, q3 = quartiles([t * 1e6 for t in times[v + prelude]])
            print("    %-7s %9.1f  (%.1f-%.1f)  page faults %g" % (v, q2, q1, q3, faults[v + prelude]))
        pairs = [m / p for m, p in zip(times["module" + prelude], times["python" + prelude])]
        print_ratio("    module / python", pairs)
    print_idle(cpu, others)
    print("allocated and kept by the import (tracemalloc, median of 3): module %s bytes in %s blocks, "
          "python %s bytes in %s blocks; module / python: %.3f bytes"
          % (format(kept["module"][0], ","), format(kept["module"][1], ","), format(kept["python"][0], ","),
             format(kept["python"][1], ","), kept["module"][0] / kept["python"][0]))
    print("size of the built module: %s bytes" % format(size, ","))
    if args.markdown and ir:
        # CPython | module | plain | empty | host | own | module / plain | kept bytes | kept blocks |
        # module size
        print("| %s | %s | %s | %s | %s | %s | %.3f | %s / %s | %s / %s | %s |" % (
            version, format(net["module"], ","), format(net["python"], ","), format(net["empty"], ","),
            format(net["host"], ","), format(own, ","), net["module"] / net["python"],
            format(kept["module"][0], ","), format(kept["python"][0], ","),
            format(kept["module"][1], ","), format(kept["python"][1], ","), format(size, ",")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
