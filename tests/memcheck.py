#!/usr/bin/env python
"""valgrind memcheck of the import, with PYTHONMALLOC=malloc.

Three runs: an import; a failed import followed by a successful one; an
import followed by a reload. Fails on any memcheck error, and on any
definitely lost block, that this module made (see ours()).

    python tests/memcheck.py [--python PYTHON]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SCENARIOS = {
    "import": "import norvane.constants as m; assert len(m.MYSQL_ENCODINGS) == 114",
    "failed then successful import": (
        "import threading, sys\n"
        "saved = threading.RLock\n"
        "def boom(): raise OSError('no lock')\n"
        "threading.RLock = boom\n"
        "try:\n"
        "    import norvane.constants\n"
        "except OSError:\n"
        "    pass\n"
        "else:\n"
        "    raise SystemExit('did not fail')\n"
        "threading.RLock = saved\n"
        "import norvane.constants as m; assert len(m.MYSQL_ENCODINGS) == 114\n"),
    "reload": ("import importlib, norvane.constants as m\n"
               "importlib.reload(m); assert len(m.MYSQL_ENCODINGS) == 114\n"),
}

OURS = re.compile(r"norvane/|constants\.cpython|nv::")
EVAL = re.compile(r"_PyEval_EvalFrameDefault|PyEval_EvalFrameEx|_PyEval_EvalFrame\b|_PyEval_Vector|PyEval_EvalCode\b")


def ours(frames, default=False):
    """Our module made the faulty access (or allocation), or called straight
    into the code that did: walking out from the innermost of the frames, we
    come before any frame of the interpreter's eval loop (code that the eval
    loop runs is the host's). default when neither is among the frames."""
    for line in frames:
        if OURS.search(line):
            return True
        if EVAL.search(line):
            return False
    return default


def blocks(log):
    """memcheck's reports: runs of '==pid== ' lines between empty ones."""
    current = []
    for line in log.splitlines():
        body = re.sub(r"^==\d+== ?", "", line)
        if body.strip():
            current.append(body)
        elif current:
            yield "\n".join(current)
            current = []
    if current:
        yield "\n".join(current)


# Printed by each scenario once its import has run: an interpreter that
# runs no import (or no code at all) passes nothing.
RAN = ("import os, sys\n"
       "m = sys.modules['norvane.constants']\n"
       "print('memcheck ran', os.environ['NORVANE_MEMCHECK_TOKEN'], m.__file__, len(m.MYSQL_ENCODINGS))\n")


def ran(stdout, token):
    """Whether the scenario's import ran: its line, with the token of this
    run and the extension module's file."""
    return re.search(r"^memcheck ran %s \S+\.so 114$" % re.escape(token), stdout, re.M) is not None


def check(python, label, code, workdir):
    log_path = os.path.join(workdir, "memcheck.log")
    token = os.urandom(8).hex()
    env = dict(os.environ, PYTHONMALLOC="malloc", NORVANE_MEMCHECK_TOKEN=token)
    code = code + "\n" + RAN
    proc = subprocess.run(["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
                           "--errors-for-leak-kinds=definite", "--num-callers=50", "--log-file=" + log_path,
                           python, "-c", code], cwd=workdir, env=env, capture_output=True, text=True)
    try:
        with open(log_path) as f:
            log = f.read()
    except OSError:
        log = ""
    our_blocks, others = [], 0
    for block in blocks(log):
        first = block.split("\n", 1)[0]
        is_error = first.startswith(("Invalid", "Conditional jump", "Use of uninitialised", "Syscall param",
                                     "Mismatched", "Source and destination")) or "definitely lost" in first
        if not is_error:
            continue
        if ours(block.splitlines()[1:]):
            our_blocks.append(block)
        else:
            others += 1
    summary = re.search(r"ERROR SUMMARY: (\d+) errors from (\d+) contexts", log)
    total = "%s errors from %s contexts" % summary.groups() if summary else "no error summary"
    imported = ran(proc.stdout, token)
    passed = not our_blocks and proc.returncode == 0 and imported and summary is not None
    if not imported or summary is None:
        print("%-32s FAILED: exit %d, %s" % (label, proc.returncode, "; ".join(
            ([] if imported else ["the import did not run (no line from the scenario)"])
            + ([] if summary else ["valgrind wrote no error summary"]))))
    elif passed:
        print("%-32s passed: exit 0, no memcheck error or definitely lost block made by this module "
              "(memcheck counted %s, every one in the interpreter's own code)" % (label, total))
    else:
        print("%-32s FAILED: exit %d, %d reports made by this module (memcheck's count: %s, %d the "
              "interpreter's own)" % (label, proc.returncode, len(our_blocks), total, others))
    for block in our_blocks[:5]:
        print("    " + block.replace("\n", "\n    "))
    if proc.returncode != 0:
        print("    " + proc.stderr[-2000:].replace("\n", "\n    "))
    return passed


def main():
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Needs valgrind, and norvane.constants installed for PYTHON. Exit status 0 when every "
               "scenario passed, 1 otherwise.")
    ap.add_argument("--python", default=sys.executable, metavar="PYTHON",
                    help="the interpreter to run under valgrind (default: this one, %(default)s)")
    args = ap.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("memcheck.py: valgrind is not installed (Debian: apt-get install valgrind)")
    python = shutil.which(args.python)
    if python is None:
        sys.exit("memcheck.py: no interpreter at %s" % args.python)
    with tempfile.TemporaryDirectory() as workdir:
        probe = subprocess.run([python, "-c", "import importlib.util as u; "
                                "s = u.find_spec('norvane.constants'); print(s.origin if s else '')"],
                               cwd=workdir, capture_output=True, text=True)
        if probe.returncode != 0 or not probe.stdout.strip().endswith(".so"):
            sys.exit("memcheck.py: norvane.constants is not installed for %s (pip install .)" % python)
        results = [check(python, label, code, workdir) for label, code in SCENARIOS.items()]
    if all(results):
        print("memcheck: all %d scenarios passed (%s)" % (len(results), ", ".join(SCENARIOS)))
    else:
        print("memcheck: %d of %d scenarios passed, %d failed"
              % (sum(results), len(results), len(results) - sum(results)))
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
