#!/usr/bin/env python
"""Import cost of norvane.constants, measured against its floor and a baseline.

Every variant runs in a fresh interpreter that has already imported logging,
re and threading, as the server has, with the variant's directory first on
sys.path:

  module    import norvane.constants (the installed extension, copied here)
  python    the same import of a plain Python module with the same
            definitions (bench/baseline, byte-compiled first)
  empty     an empty extension module of the same name at the same place
  host      just the host calls the module makes (7 compiles, getLogger,
            RLock, 3 type calls)
  bare      nothing more (subtracted from the instruction counts)

Figures: instructions of the whole process under callgrind with
PYTHONHASHSEED=0, minus the bare run; medians of in-process wall-clock times
over interleaved runs; bytes the import allocates and keeps (tracemalloc);
the size of the built module. Own work = module - empty - host.

    python bench/import_cost.py [--runs 200] [--no-callgrind] [--markdown]

With --profile it instead builds the module with symbols (CMake, Release code
with -g and every definition step out of line), runs the module and empty
variants under callgrind with a dump at the entry of every step of the
import, and prints where the instructions go: loading, creation, the
execution step's set-up, every definition (with the host calls it makes), the
close, and the rest of the process after the import.

    python bench/import_cost.py --profile [--markdown]
"""
import argparse
import compileall
import importlib.util
import os
import re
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

BODIES = {
    "module": "import norvane.constants",
    "python": "import norvane.constants",
    "empty": "import norvane.constants",
    "host": "bench_host.run()",
    "bare": "pass",
}


def prepare(workdir, module_so=None):
    """One directory per variant, each holding its norvane/constants."""
    if module_so is None:
        import norvane.constants as installed
        module_so = installed.__file__
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    dirs = {}
    for variant in BODIES:
        d = os.path.join(workdir, variant)
        os.makedirs(os.path.join(d, "norvane"))
        dirs[variant] = d
    shutil.copy(module_so, os.path.join(dirs["module"], "norvane", "constants" + suffix))
    shutil.copy(os.path.join(HERE, "baseline", "norvane", "constants.py"), os.path.join(dirs["python"], "norvane"))
    compileall.compile_dir(dirs["python"], quiet=1)
    with open(os.path.join(workdir, "bench_host.py"), "w") as f:
        f.write(HOST_CALLS)
    compileall.compile_file(os.path.join(workdir, "bench_host.py"), quiet=1)
    cc = sysconfig.get_config_var("CC") or "cc"
    subprocess.run(cc.split() + ["-shared", "-fPIC", "-O2", "-I", sysconfig.get_paths()["include"],
                                 os.path.join(HERE, "empty_module.c"), "-o",
                                 os.path.join(dirs["empty"], "norvane", "constants" + suffix)], check=True)
    return dirs, module_so


def code(dirs, variant, measure=""):
    prelude = ("import sys; sys.path[:0] = [%r, %r]\nimport logging, re, threading, bench_host\n"
               % (dirs[variant], os.path.dirname(dirs[variant])))
    if measure == "time":
        return (prelude + "import time\n_t0 = time.perf_counter()\n" + BODIES[variant]
                + "\nprint(time.perf_counter() - _t0)\n")
    if measure == "memory":
        return (prelude + "import gc, tracemalloc\ntracemalloc.start()\n" + BODIES[variant]
                + "\ngc.collect()\nprint(tracemalloc.get_traced_memory()[0])\n")
    return prelude + BODIES[variant] + "\n"


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    e["PYTHONHASHSEED"] = "0"
    return e


def instructions(dirs, variant):
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           sys.executable, "-c", code(dirs, variant)],
                          capture_output=True, text=True, env=env())
    m = re.search(r"Collected : (\d+)", proc.stderr)
    if proc.returncode != 0 or not m:
        raise RuntimeError(proc.stderr[-2000:])
    return int(m.group(1))


def one_value(dirs, variant, measure):
    out = subprocess.run([sys.executable, "-c", code(dirs, variant, measure)], capture_output=True, text=True,
                         env=env(), check=True).stdout
    return float(out.split()[-1])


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
    cmd = ["valgrind", "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
           "--callgrind-out-file=" + out] + ["--dump-before=" + d for d in DUMPS] +           ["--dump-after=*exec_module*", sys.executable, "-c", code(dirs, variant)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env())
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
    workdir = os.path.join(tempfile.gettempdir(), "norvane-import-cost-%d" % os.getuid())
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    try:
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
    # release of the names that follows __test__, and the end of the run.
    assert len(mod) == 3 + 32 + 2, [d[0] for d in mod]
    rows = [("loading: the larger object mapped, relocated, its symbols bound (vs. the empty module)",
             mod[0][1] - emp[0][1], 0),
            ("PyInit_constants and the host up to the creation step", mod[1][1], mod[1][2]),
            ("creation step", mod[2][3], 0),
            ("the host's import machinery up to the execution step (the empty module runs it too: "
             "taken off again in the last row)", mod[2][1] - mod[2][3], 0),
            ("execution step: checks, take-over, __builtins__, registration", mod[3][1], mod[3][2])]
    for k in range(1, 33):
        name = short(mod[2 + k][0])
        _, total, host, _ = mod[3 + k]
        if any(o in name for o in OWN_CALLS):
            host = 0
        rows.append(("step %2d: %s%s" % (k, name, ", then __test__" if k == 32 else ""), total, host))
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--markdown", action="store_true", help="one table row per figure, for the README")
    ap.add_argument("--profile", action="store_true", help="where the instructions go, step by step")
    args = ap.parse_args()
    if args.profile:
        return profile(args.markdown)
    version = sys.version.split()[0]
    # A fixed place, not a random name: the paths end up in hashed strs, and
    # a different name each run would move the counts by a few thousand.
    workdir = os.path.join(tempfile.gettempdir(), "norvane-import-cost-%d" % os.getuid())
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    try:
        dirs, so = prepare(workdir)
        ir = {}
        if not args.no_callgrind and shutil.which("valgrind"):
            ir = {v: instructions(dirs, v) for v in BODIES}
        times = {v: [] for v in ("module", "python", "empty", "host")}
        for _ in range(args.runs):  # interleaved, so that drift hits every variant alike
            for v in times:
                times[v].append(one_value(dirs, v, "time"))
        kept = {v: int(one_value(dirs, v, "memory")) for v in ("module", "python")}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    med = {v: statistics.median(t) * 1e6 for v, t in times.items()}
    print("CPython %s, %d runs per variant" % (version, args.runs))
    if ir:
        net = {v: ir[v] - ir["bare"] for v in ("module", "python", "empty", "host")}
        own = net["module"] - net["empty"] - net["host"]
        print("instructions (callgrind, whole process minus a bare run):")
        for v in ("module", "python", "empty", "host"):
            print("  %-7s %12s" % (v, format(net[v], ",")))
        print("  own work (module - empty - host): %s" % format(own, ","))
        print("  module / python: %.3f" % (net["module"] / net["python"]))
    print("wall clock, median of the import itself (us):")
    for v in ("module", "python", "empty", "host"):
        print("  %-7s %9.1f" % (v, med[v]))
    print("  module / python: %.3f" % (med["module"] / med["python"]))
    print("bytes allocated and kept by the import (tracemalloc): module %s, python %s"
          % (format(kept["module"], ","), format(kept["python"], ",")))
    print("size of the built module: %s bytes" % format(os.path.getsize(so), ","))
    if args.markdown and ir:
        print("| %s | %s | %s | %s | %s | %s | %.2f | %.0f / %.0f us | %s / %s | %s |" % (
            version, format(net["module"], ","), format(net["python"], ","), format(net["empty"], ","),
            format(net["host"], ","), format(own, ","), net["module"] / net["python"], med["module"],
            med["python"], format(kept["module"], ","), format(kept["python"], ","),
            format(os.path.getsize(so), ",")))


if __name__ == "__main__":
    main()
