#!/usr/bin/env python
"""valgrind memcheck of the import, with PYTHONMALLOC=malloc.

Three runs: an import; a failed import followed by a successful one; an
import followed by a reload. Each runs for the module and for the plain
module (the source text norvane/constants), and fails on any memcheck error or definitely lost
block that is the module's: one that the module made (see ours()), or one
that the plain module's run does not report at the same place (see
signature()): an object the module released once too often is read and
freed by the host's code later, with none of the module's frames on the
stack.

    python tests/memcheck.py [--python PYTHON]
"""
import argparse
import compileall
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The scenarios' code: tests/child_memcheck.py, run as
# python -m child_memcheck SCENARIO PLAIN_DIR.
SCENARIOS = ["import", "failed then successful import", "reload"]
HERE = os.path.dirname(os.path.abspath(__file__))

PLAIN_FILE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "norvane",
                                          "constants"))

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


FUNCTION = re.compile(r"^\s*(?:at|by) 0x[0-9A-Fa-f]+: (.*?)(?: \(|$)")


def signature(block):
    """Where a report is, independent of addresses and sizes: its kind and
    the innermost functions of its first stack."""
    lines = block.splitlines()
    kind = re.sub(r"\d[\d,]*", "N", lines[0])
    frames = []
    for line in lines[1:]:
        m = FUNCTION.match(line)
        if m is None:
            break
        frames.append(m.group(1))
    return (kind, tuple(frames[:6]))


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


def ran(stdout, token, suffix):
    """Whether the scenario's import ran: its line, with the token of this
    run and the file of the variant's module."""
    return re.search(r"^memcheck ran %s \S+%s 114$" % (re.escape(token), re.escape(suffix)), stdout,
                     re.M) is not None


def run(python, scenario, workdir, plain_dir=None):
    """Runs the scenario under memcheck, for the module or (plain_dir) the
    plain module: (process, whether the import ran, the error reports, the
    error summary or None)."""
    log_path = os.path.join(workdir, "memcheck.log")
    token = os.urandom(8).hex()
    env = dict(os.environ, PYTHONMALLOC="malloc", NORVANE_MEMCHECK_TOKEN=token,
               PYTHONPATH=os.pathsep.join([HERE, *filter(None, [os.environ.get("PYTHONPATH")])]))
    proc = subprocess.run(["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
                           "--errors-for-leak-kinds=definite", "--num-callers=50", "--log-file=" + log_path,
                           python, "-m", "child_memcheck", scenario, plain_dir or ""], cwd=workdir, env=env,
                          capture_output=True, text=True)
    try:
        with open(log_path) as f:
            log = f.read()
    except OSError:
        log = ""
    reports = []
    for block in blocks(log):
        first = block.split("\n", 1)[0]
        if first.startswith(("Invalid", "Conditional jump", "Use of uninitialised", "Syscall param",
                             "Mismatched", "Source and destination")) or "definitely lost" in first:
            reports.append(block)
    summary = re.search(r"ERROR SUMMARY: (\d+) errors from (\d+) contexts", log)
    imported = ran(proc.stdout, token, ".so" if plain_dir is None else ".py")
    return proc, imported, reports, summary


def check(python, label, workdir, plain_dir):
    proc, imported, reports, summary = run(python, label, workdir)
    plain_proc, plain_imported, plain_reports, plain_summary = run(python, label, workdir, plain_dir)
    host = {signature(b) for b in plain_reports}
    # Ours: made by the module, or not in the plain module's run.
    our_blocks = [b for b in reports if ours(b.splitlines()[1:]) or signature(b) not in host]
    others = len(reports) - len(our_blocks)
    total = "%s errors from %s contexts" % summary.groups() if summary else "no error summary"
    passed = (not our_blocks and proc.returncode == 0 and imported and summary is not None
              and plain_proc.returncode == 0 and plain_imported and plain_summary is not None)
    if not imported or summary is None or not plain_imported or plain_summary is None:
        print("%-32s FAILED: exit %d (the plain module's: %d), %s" % (label, proc.returncode, plain_proc.returncode,
            "; ".join(([] if imported else ["the import did not run (no line from the scenario)"])
                      + ([] if plain_imported else ["the plain module's import did not run"])
                      + ([] if summary and plain_summary else ["valgrind wrote no error summary"]))))
    elif passed:
        print("%-32s passed: exit 0, no memcheck error or definitely lost block of this module's (memcheck "
              "counted %s, every one in the interpreter's own code and in the plain module's run too)"
              % (label, total))
    else:
        print("%-32s FAILED: exit %d, %d reports of this module's, made by it or not in the plain module's run "
              "(memcheck's count: %s, %d the interpreter's own)" % (label, proc.returncode, len(our_blocks), total,
                                                                   others))
    for block in our_blocks[:5]:
        print("    " + block.replace("\n", "\n    "))
    for p in (proc, plain_proc):
        if p.returncode != 0:
            print("    " + p.stderr[-2000:].replace("\n", "\n    "))
    return passed


def main():
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Needs valgrind, norvane.constants installed for PYTHON and norvane/constants beside these tests. "
               "Exit status 0 when every "
               "scenario passed, 1 otherwise.")
    ap.add_argument("--python", default=sys.executable, metavar="PYTHON",
                    help="the interpreter to run under valgrind (default: this one, %(default)s)")
    args = ap.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("memcheck.py: valgrind is not installed (Debian: apt-get install valgrind)")
    python = shutil.which(args.python)
    if python is None:
        sys.exit("memcheck.py: no interpreter at %s" % args.python)
    if not os.path.exists(PLAIN_FILE):
        sys.exit("memcheck.py: no plain module at %s to compare with" % PLAIN_FILE)
    with tempfile.TemporaryDirectory() as workdir:
        # The plain module byte-compiled first, as the module's host imports
        # its own code (the environment may forbid writing a .pyc).
        plain_dir = os.path.join(workdir, "plain")
        os.makedirs(os.path.join(plain_dir, "norvane"))
        shutil.copy(PLAIN_FILE, os.path.join(plain_dir, "norvane", "constants.py"))
        compileall.compile_dir(plain_dir, quiet=1)
        probe = subprocess.run([python, "-c", "import importlib.util as u; "
                                "s = u.find_spec('norvane.constants'); print(s.origin if s else '')"],
                               cwd=workdir, capture_output=True, text=True)
        if probe.returncode != 0 or not probe.stdout.strip().endswith(".so"):
            sys.exit("memcheck.py: norvane.constants is not installed for %s (pip install .)" % python)
        results = [check(python, label, workdir, plain_dir) for label in SCENARIOS]
    if all(results):
        print("memcheck: all %d scenarios passed (%s)" % (len(results), ", ".join(SCENARIOS)))
    else:
        print("memcheck: %d of %d scenarios passed, %d failed"
              % (sum(results), len(results), len(results) - sum(results)))
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
