"""The failure drivers' own failure modes: memcheck.py fails when the
interpreter it is given ran no import and tells reports apart by place, and
oom_sweep.py keeps what its children write in a directory of its own that
is gone when it ends, however it ends."""
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent


def driver(name):
    path = TESTS / name
    if not path.exists():
        pytest.skip("%s is not beside these tests" % name)
    return str(path)


@pytest.mark.parametrize("how", ["runs nothing", "answers the probe, runs no import"])
def test_memcheck_fails_without_an_import(tmp_path, how):
    script = driver("memcheck.py")
    if shutil.which("valgrind") is None:
        pytest.skip("needs valgrind")
    if how == "runs nothing":
        python = "/bin/true"
    else:
        # Answers the probe for the module as the real interpreter does,
        # and exits 0 on anything else.
        fake = tmp_path / "python"
        fake.write_text('#!/bin/sh\ncase "$2" in *find_spec*) exec "%s" "$@";; esac\nexit 0\n' % sys.executable)
        fake.chmod(0o755)
        python = str(fake)
    proc = subprocess.run([sys.executable, script, "--python", python], cwd=tmp_path, capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode != 0, proc.stdout + proc.stderr
    assert "all 3 scenarios passed" not in proc.stdout


USE_AFTER_FREE = """Invalid read of size 8
   at 0x{a}: Py_DECREF (object.h:537)
   by 0x{a}: insertdict (dictobject.c:1304)
   by 0x{b}: _PyModule_ClearDict (moduleobject.c:634)
 Address 0x{b} is 16 bytes inside a block of size {n} free'd
   at 0x484417B: free (in /usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so)
   by 0x49E7DD3: dict_dealloc (dictobject.c:2393)"""


def test_memcheck_tells_reports_apart_by_place():
    """A report of the module's run that the plain module's run lacks fails
    the scenario, even with none of the module's frames in it: reports are
    matched by kind and innermost functions, not by address or size."""
    driver("memcheck.py")
    import memcheck

    here = memcheck.signature(USE_AFTER_FREE.format(a="49EACDD", b="49FAED5", n=64))
    assert here == memcheck.signature(USE_AFTER_FREE.format(a="5A0B1C2", b="6D7E8F9", n=48))
    assert here[1] == ("Py_DECREF", "insertdict", "_PyModule_ClearDict")
    elsewhere = USE_AFTER_FREE.replace("insertdict", "dict_ass_sub")
    assert memcheck.signature(elsewhere.format(a="49EACDD", b="49FAED5", n=64)) != here
    assert not memcheck.ours(USE_AFTER_FREE.splitlines()[1:])


def sweep_dirs(tmp):
    return sorted(p.name for p in Path(tmp).iterdir() if p.name.startswith("oom-sweep-"))


@pytest.fixture
def sweep_env(tmp_path):
    if sys.implementation.name == "pypy":
        pytest.skip("the sweep needs _testcapi's allocation hooks, which PyPy has not")
    pytest.importorskip("_testcapi")
    pytest.importorskip("norvane.constants")
    env = dict(os.environ, TMPDIR=str(tmp_path))
    return env, tmp_path


def test_sweep_removes_its_directory_on_exit(sweep_env):
    env, tmp = sweep_env
    proc = subprocess.run([sys.executable, driver("oom_sweep.py"), "--only", "100"], cwd=tmp, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "status" in proc.stdout
    assert sweep_dirs(tmp) == [] and not list(tmp.glob("*.json*"))


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_sweep_removes_its_directory_when_interrupted(sweep_env, signum):
    env, tmp = sweep_env
    # SIGINT as a terminal leaves it: a shell's background job (CI's) starts
    # with it ignored, and Python then keeps it ignored.
    proc = subprocess.Popen([sys.executable, driver("oom_sweep.py"), "--jobs", "4"], cwd=tmp, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 60
        # Interrupted while its children write there.
        while time.monotonic() < deadline and not (sweep_dirs(tmp) and list((tmp / sweep_dirs(tmp)[0]).iterdir())):
            time.sleep(0.01)
        made = sweep_dirs(tmp)
        assert made, "no directory of the sweep's own under TMPDIR"
        assert oct((tmp / made[0]).stat().st_mode & 0o777) == "0o700"
        proc.send_signal(signum)
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode != 0
    assert sweep_dirs(tmp) == [], proc.stderr.read()


# forkloop: the loop's ends and outcomes, each k in a child of its own.
def fake_child(k):
    """Reports k = 0, 1 as reached, ends k = 2 by a signal, raises at
    k = 3, hangs at k = 4, and leaves every later k untouched."""
    if k == 2:
        os.kill(os.getpid(), signal.SIGKILL)
    if k == 3:
        raise ValueError("k=3")
    if k == 4:
        time.sleep(60)
    return {"kind": "untouched" if k > 4 else "MemoryError"}


def test_forkloop_outcomes_and_end():
    forkloop = pytest.importorskip("forkloop")
    results = forkloop.sweep(fake_child, jobs=3, stop_after=4, timeout=2)
    assert [r["k"] for r in results] == list(range(9))
    assert [r["kind"] for r in results] == ["MemoryError", "MemoryError", "crash", "child error", "hang",
                                            "untouched", "untouched", "untouched", "untouched"]
    assert results[2]["signal"] == signal.SIGKILL and "ValueError: k=3" in results[3]["message"]
    # A caller's own end, and a limit.
    assert [r["k"] for r in forkloop.sweep(fake_child, start=5, done=lambda rs: rs[-1]["k"] == 6)] == [5, 6]
    assert len(forkloop.sweep(fake_child, start=5, stop_after=100, limit=8)) == 3


@pytest.mark.skipif(sys.implementation.name == "pypy", reason="needs _testcapi's allocation hooks")
def test_forkloop_attempt_tells_a_reached_allocation():
    forkloop = pytest.importorskip("forkloop")
    pytest.importorskip("_testcapi")

    def child(k):
        trial = forkloop.attempt(k, lambda: [[None] * 4 for _ in range(50)])
        return {"kind": trial.kind, "reached": trial.reached}
    results = forkloop.sweep(child, stop_after=3, limit=1000)
    # A debug build's own assertions may abort where the interpreter meets
    # a failed allocation in its eval loop: the host's, not the loop's.
    if hasattr(sys, "gettotalrefcount"):
        results = [r for r in results if r["kind"] != "crash"]
    kinds = [r["kind"] for r in results]
    # Failing allocations within the 50 lists raise; past them a success
    # is told from code that never met its failing allocation.
    assert kinds[0] == "MemoryError" and kinds[-3:] == ["untouched"] * 3, kinds
    assert set(kinds) <= {"MemoryError", "success", "untouched"} and 50 <= len(kinds) < 200, kinds
    assert all(r["reached"] == (r["kind"] != "untouched") for r in results)
