"""The project's scripts answer like command-line tools: --help is usage and
exit 0; a bad argument is a usage line and exit 2, never a traceback; a
missing server or directory is one line and a non-zero exit. Each runs in a
subprocess, as a user runs it; none of them does its real work here."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
pytestmark = pytest.mark.same_everywhere

# script, its bad argument lines (besides an unknown option)
SCRIPTS = [
    ("tests/oom_sweep.py", [["--jobs", "0"]]),
    ("tests/memcheck.py", [["--python"]]),
    ("tests/check_sanitizer_logs.py", [[]]),
    ("tools/check_mysql_names.py", [["--port", "x"], ["--table"]]),
    ("tools/debian_root.py", [["unpack"], ["--arch", "arm", "ensure"], ["run"], ["run", "--env", "foo", "--", "true"]]),
    ("bench/import_cost.py", [["--runs", "x"], ["--ab", "x"]]),
]
IDS = [Path(s).name for s, _ in SCRIPTS]


def run(script, *args, cwd):
    path = ROOT / script
    if not path.exists():
        pytest.skip("%s is not beside these tests (an installed wheel)" % script)
    env = {k: v for k, v in os.environ.items() if k not in ("MYSQL_PWD", "PYTHONWARNINGS")}
    return subprocess.run([sys.executable, str(path), *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("script, bad", SCRIPTS, ids=IDS)
def test_help_and_a_bad_argument(script, bad, tmp_path):
    name = Path(script).name
    if name == "oom_sweep.py" and sys.implementation.name == "pypy":
        pytest.skip("oom_sweep.py needs _testcapi's allocation hooks, which PyPy has not")
    proc = run(script, "--help", cwd=tmp_path)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    assert proc.stdout.startswith("usage: %s " % name), proc.stdout

    for args in (["--no-such-option"], *bad):
        proc = run(script, *args, cwd=tmp_path)
        assert proc.returncode == 2, (args, proc.stdout, proc.stderr)
        assert "Traceback" not in proc.stderr, proc.stderr
        lines = proc.stderr.splitlines()
        assert lines[0].startswith("usage: %s " % name) and lines[-1].startswith("%s: error: " % name), lines


def undocumented(help_text):
    """What a --help leaves unsaid: options (and sub-commands) listed with no
    text of their own, and a description that stops mid-sentence."""
    gaps = []
    sections = re.split(r"\n(?=\S[^\n]*:\n)", help_text)
    description = sections[0].split("\n\n", 1)[1] if "\n\n" in sections[0] else ""
    if description and not description.rstrip().endswith((".", ":", ")")):
        gaps.append("description ends mid-sentence: %r" % description.rstrip()[-40:])
    for section in sections[1:]:
        lines = section.splitlines()[1:]
        for i, line in enumerate(lines):
            m = re.match(r"  (\S.*?)(?:  +\S.*)?$", line)
            if not m or line.startswith("   "):
                continue  # a continuation of the text above
            has_text = "  " in line.strip() or (i + 1 < len(lines) and lines[i + 1].startswith("   "))
            if not has_text and not m.group(1).startswith("{"):
                gaps.append("no help for %s" % m.group(1))
    return gaps


def test_undocumented_finds_what_argparse_leaves_unsaid():
    import argparse

    ap = argparse.ArgumentParser(prog="x", description="Stops mid")
    ap.add_argument("--said", help="what it does")
    ap.add_argument("--unsaid", type=int)
    ap.add_argument("--long-enough-to-wrap-its-text-onto-the-next-line", help="what it does")
    assert undocumented(ap.format_help()) == ["description ends mid-sentence: 'Stops mid'",
                                              "no help for --unsaid UNSAID"]


@pytest.mark.parametrize("script", [s for s, _ in SCRIPTS], ids=IDS)
def test_help_explains_every_option(script, tmp_path):
    proc = run(script, "--help", cwd=tmp_path)
    assert undocumented(proc.stdout) == [], proc.stdout


@pytest.mark.parametrize("script, args, missing", [
    ("tests/check_sanitizer_logs.py", ["{tmp}/no-logs"], "no log directory"),
    ("tests/memcheck.py", ["--python", "{tmp}/no-python"], None),
    # Without PyMySQL installed the one line says so instead.
    ("tools/check_mysql_names.py", ["--socket", "{tmp}/no.sock"], None),
    # A directory without a build of the module for this interpreter.
    ("bench/import_cost.py", ["--ab", "{tmp}", "{tmp}"], "holds no constants"),
], ids=["no-log-directory", "no-interpreter", "no-server", "no-build"])
def test_what_is_missing_in_one_line(script, args, missing, tmp_path):
    proc = run(script, *[a.format(tmp=tmp_path) for a in args], cwd=tmp_path)
    assert proc.returncode not in (0, 2), proc
    out = (proc.stdout + proc.stderr).splitlines()
    assert len(out) == 1 and out[0].startswith(Path(script).name + ": "), out
    assert missing is None or missing in out[0]


def closed_pipe():
    """The write end of a pipe whose reader is gone, as `| head` leaves it."""
    read, write = os.pipe()
    os.close(read)
    return write


def test_a_closed_pipe_ends_the_mysql_tool_quietly(tmp_path):
    path = ROOT / "tools/check_mysql_names.py"
    if not path.exists():
        pytest.skip("the tools are not beside these tests (an installed wheel)")
    write = closed_pipe()
    try:
        proc = subprocess.run([sys.executable, str(path), "--codecs-only"], cwd=tmp_path, stdout=write,
                              stderr=subprocess.PIPE, text=True, timeout=60)
    finally:
        os.close(write)
    assert (proc.returncode, proc.stderr) == (141, ""), proc.stderr


def test_a_closed_pipe_ends_the_root_tool_quietly(monkeypatch, capsys):
    """Its `path` (a root's path, made when missing: here a made-up one)
    printed into a closed pipe, in this process."""
    from conftest import load_tool

    tool = load_tool("debian_root")
    monkeypatch.setattr(tool, "ensure", lambda **kw: "/cache/debian-sid-0123456789ab")
    monkeypatch.setattr(sys, "argv", ["debian_root.py", "path"])
    with os.fdopen(closed_pipe(), "w") as out:
        monkeypatch.setattr(sys, "stdout", out)
        assert tool.run_main() == 141
    assert capsys.readouterr().err == ""


def test_import_cost_refuses_a_second_run(tmp_path, monkeypatch):
    """Its files sit at one fixed place: a second run while one holds it is
    one line and a non-zero exit, and leaves the first run's files alone."""
    import fcntl

    monkeypatch.setenv("TMPDIR", str(tmp_path))
    work = tmp_path / ("norvane-import-cost-%d" % os.getuid())
    work.mkdir()
    (work / "of-the-first-run").write_text("")
    with open(str(work) + ".lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        held.write("4242\n")
        held.flush()
        proc = run("bench/import_cost.py", "--no-callgrind", "--runs", "1", cwd=tmp_path)
    out = (proc.stdout + proc.stderr).splitlines()
    assert proc.returncode == 1 and len(out) == 1, out
    assert out[0].startswith("import_cost.py: another run (pid 4242)"), out
    assert (work / "of-the-first-run").exists()
