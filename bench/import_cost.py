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


def prepare(workdir):
    """One directory per variant, each holding its norvane/constants."""
    import norvane.constants as installed
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    dirs = {}
    for variant in BODIES:
        d = os.path.join(workdir, variant)
        os.makedirs(os.path.join(d, "norvane"))
        dirs[variant] = d
    shutil.copy(installed.__file__, os.path.join(dirs["module"], "norvane", "constants" + suffix))
    shutil.copy(os.path.join(HERE, "baseline", "norvane", "constants.py"), os.path.join(dirs["python"], "norvane"))
    compileall.compile_dir(dirs["python"], quiet=1)
    with open(os.path.join(workdir, "bench_host.py"), "w") as f:
        f.write(HOST_CALLS)
    compileall.compile_file(os.path.join(workdir, "bench_host.py"), quiet=1)
    cc = sysconfig.get_config_var("CC") or "cc"
    subprocess.run(cc.split() + ["-shared", "-fPIC", "-O2", "-I", sysconfig.get_paths()["include"],
                                 os.path.join(HERE, "empty_module.c"), "-o",
                                 os.path.join(dirs["empty"], "norvane", "constants" + suffix)], check=True)
    return dirs, installed.__file__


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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--markdown", action="store_true", help="one table row per figure, for the README")
    args = ap.parse_args()
    version = sys.version.split()[0]
    with tempfile.TemporaryDirectory() as workdir:
        dirs, so = prepare(workdir)
        ir = {}
        if not args.no_callgrind and shutil.which("valgrind"):
            ir = {v: instructions(dirs, v) for v in BODIES}
        times = {v: [] for v in ("module", "python", "empty", "host")}
        for _ in range(args.runs):  # interleaved, so that drift hits every variant alike
            for v in times:
                times[v].append(one_value(dirs, v, "time"))
        kept = {v: int(one_value(dirs, v, "memory")) for v in ("module", "python")}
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
