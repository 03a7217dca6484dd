#!/usr/bin/env python
"""A plain script doing to names of its own what the module's import and
the code run after it make the host do to the module's names: fresh strs
interned in place by the host's own function (PyUnicode_InternInPlace), as
the module interns its names, then named by code the host compiles, whose
interning finds them and keeps them (3.12 and 3.13 make such a str
immortal). Run under the sanitizer build's settings, its leak report shows
whether this interpreter frees those strs at exit: the figures go to
PROBE_FILE (JSON: how many names, each one's size), and the leak checker
looks for that many leaked objects of that size in this run's log.

With --import MODULE it imports MODULE first, as a process of the suite
does: run with ASan's full unwinding (fast_unwind_on_malloc=0), which the
whole suite cannot afford, its leak reports name every frame of the module
that allocated, where the fast unwinder loses them in the host's frames.

    python tests/interning_at_exit.py PROBE_FILE [--import MODULE]
"""
import argparse
import ctypes
import importlib
import json
import sys

COUNT = 64
# Longer than any name, so that no other str of the interpreter has the size.
LENGTH = 3001


def name(i):
    return "n" + str(i).zfill(LENGTH - 1)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("probe_file", metavar="PROBE_FILE", help="where the figures are written (JSON)")
    ap.add_argument("--import", dest="module", metavar="MODULE", help="a module imported first")
    args = ap.parse_args(argv)
    if args.module:
        importlib.import_module(args.module)
    probe_file = args.probe_file
    intern = ctypes.pythonapi.PyUnicode_InternInPlace
    intern.argtypes = [ctypes.POINTER(ctypes.py_object)]
    intern.restype = None
    kept = []
    for i in range(COUNT):
        s = ctypes.py_object(name(i))  # a str made here, of its exact size
        intern(ctypes.byref(s))
        kept.append(s.value)
    for s in kept:
        compile(s, "<probe>", "eval")
    assert all(sys.intern(name(i)) is s for i, s in enumerate(kept)), "not interned"
    with open(probe_file, "w") as f:
        json.dump({"count": COUNT, "size": sys.getsizeof(kept[0])}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
