"""Builds loaded by other interpreters: every build 3.8-3.15, made with CMake
directly and copied as norvane/constants.so (no ABI tag), loaded by every
interpreter 3.8-3.15.

A newer runtime must initialize the build completely: the same values,
kinds, identities and order as its native build, the version warning exactly
where the check says, the warning raised as an error refused before the
take-over, and a failed step reported with its traceback entry and retried.
An older runtime is left to the host, which refuses the build (an undefined
symbol, or a module slot it does not know); it must never crash, and where
the host loads the build after all, it must work like any other pair.

Needs pyenv's interpreters 3.8-3.13 (or NORVANE_PYENV_ROOT) and CMake, and
Debian's 3.14 and 3.15 in the root filesystem of tools/debian_root.py (made
when missing); run with ``python -m pytest -m cross_version``. With
NORVANE_CROSS_ARCH=aarch64, the same among Debian's arm64 interpreters 3.9,
3.11, 3.13, 3.14 and 3.15 in their roots, under emulation; with i686, among
its i386 ones 3.11, 3.13, 3.14 and 3.15.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from childlib import SEQUENCE, plain_package
from conftest import assert_stopped_at

pytestmark = pytest.mark.cross_version

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
TOOLS = ROOT / "tools"
ARCH = os.environ.get("NORVANE_CROSS_ARCH", "x86_64")
MINORS = {"x86_64": [8, 9, 10, 11, 12, 13, 14, 15], "aarch64": [9, 11, 13, 14, 15], "i686": [11, 13, 14, 15]}[ARCH]
# Debian's, inside a root filesystem: on aarch64 every one.
IN_ROOT = {14, 15} if ARCH == "x86_64" else set(MINORS)

# Older runtimes whose host nonetheless loads a newer build, since every
# function that build binds exists there too: 3.10 on 3.9, 3.13 on 3.12, and
# 3.14 on 3.12 and 3.13 (without a warning, as "3.1" is every one of those
# versions' text). They must then work like any other pair.
LOADED_BY_OLDER = {(10, 9), (13, 12), (14, 12), (14, 13)}
# How the host refuses the others: a symbol the build binds that the older
# runtime lacks, or else (a 3.15 build on 3.12-3.14, which export all it
# binds) the module slots that 3.15 renumbered.
REFUSAL = {(15, r): ["SystemError", "uses unknown slot ID"] for r in (12, 13, 14)}
DEFAULT_REFUSAL = ["ImportError", "undefined symbol"]


def debian_root(minor):
    """The root filesystem's module (tools/debian_root.py) and the path of
    the root holding 3.minor."""
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        import debian_root as tool
    finally:
        sys.path.pop(0)
    if ARCH != "x86_64":
        return tool, tool.root_for(ARCH, f"3.{minor}")
    return tool, tool.ensure(quiet=True)


def pyenv_root():
    sys.path.insert(0, str(TOOLS))
    try:
        from interpreters import pyenv_root as found
    finally:
        sys.path.pop(0)
    return found()


def interpreter(minor):
    if minor in IN_ROOT:
        return f"/usr/bin/python3.{minor}"
    found = sorted(glob.glob(f"{pyenv_root()}/versions/3.{minor}.*/bin/python"),
                   key=lambda p: [int(x) for x in p.split("/")[-3].split(".")])
    if not found:
        pytest.fail(f"no CPython 3.{minor} under {pyenv_root()}")
    return found[-1]


def cmake():
    beside = Path(sys.executable).with_name("cmake")
    return str(beside) if beside.exists() else shutil.which("cmake")


def version_text(minor):
    """The check's three characters: "3.8", "3.9", and "3.1" for 3.10 and later."""
    return f"3.{minor}"[:3]


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    """One site directory per build, holding norvane/constants.so; built in parallel."""
    tool = cmake()
    if tool is None:
        pytest.fail("cmake is needed for the cross-version tests")
    root = tmp_path_factory.mktemp("cross")
    procs = {}
    for minor in MINORS:
        build = root / f"build3{minor}"
        inside = minor in IN_ROOT
        script = (f'"{"cmake" if inside else tool}" -S "{ROOT}" -B "{build}" '
                  f'-DPython_EXECUTABLE="{interpreter(minor)}" -DCMAKE_BUILD_TYPE=Release '
                  f'&& "{"cmake" if inside else tool}" --build "{build}" --parallel 2')
        cmd = ["sh", "-c", script]
        if inside:
            rootfs, path = debian_root(minor)
            cmd = rootfs.command(path, cmd, binds=[ROOT, root])
        procs[minor] = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sites = {}
    for minor, proc in procs.items():
        out, _ = proc.communicate()
        assert proc.returncode == 0, f"build for 3.{minor} failed:\n{out}"
        [so] = (root / f"build3{minor}").glob("constants*.so")
        site = root / f"site3{minor}"
        (site / "norvane").mkdir(parents=True)
        shutil.copy(so, site / "norvane" / "constants.so")
        sites[minor] = site
    return sites


# Blocks alive over windows of 250 failed imports after a warm-up of 500,
# and the reference counts of the host modules the module holds and of strs it
# makes and walks: a list or tuple accessor that hands out a new reference
# where it should borrow keeps every item it walks alive (the catalogue's
# 85 entries, EXTENSIONS' six strs per import), and one that stores a
# reference too many keeps each str of a tuple made from a table. An
# interned str allocates nothing when it is kept, so only its count shows
# it. EXTENSIONS becomes a tuple at its first read, so that the tuple walk
# runs too. With the hash seed pinned, host caches settle after the warm-up,
# but not at once everywhere: measured per window of 250, 20 to 53 blocks in
# the first on 3.11 and 3.13 (x86_64), while i686's 3.13 gave 74-107, 47-79,
# 25-54, 15-30, ... (addresses vary from run to run), against 250 in every
# window for one object kept per import. So the windows go on until one
# stays under half of that, four at most: a cache flattens out, a leak
# does not. (Failed imports per window, windows at most, the bound.)
LEAK_WINDOW, LEAK_WINDOWS, LEAK_LIMIT = 250, 4, 125
# Each pair runs tests/child_version_check.py: the failed step, the leak
# check, a catalogue entry without "mysql", the warning raised as an error,
# and a good import, fingerprinted.
PAIR = ["pair", LEAK_WINDOW, LEAK_WINDOWS, LEAK_LIMIT]


def child_command(python, case, *args, flags=()):
    return [python, "-s", *flags, "-m", "child_version_check", case, *(json.dumps(a) for a in args)]


def run_pair(sites, build, runtime, case=PAIR):
    # The hash seed pinned: some host steps of the leak check depend on it
    # (3.11 grows by 321 blocks once for some seeds).
    # tests/ on the path for the child and its helpers (childlib, which
    # reads the sequence from tools/), bound at the same paths inside a root.
    pinned = {"PYTHONHASHSEED": "0", "PYTHONPATH": str(TESTS)}
    cmd = child_command(interpreter(runtime), *case)
    if runtime in IN_ROOT:
        rootfs, path = debian_root(runtime)
        cmd = rootfs.command(path, cmd, binds=[sites[build], TESTS, TOOLS], chdir=sites[build], env=pinned)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    proc = subprocess.run(cmd, cwd=sites[build], capture_output=True, text=True, timeout=300, env={**env, **pinned})
    assert proc.returncode == 0, f"3.{build} build on 3.{runtime}: exit {proc.returncode}\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


BASELINE = plain_package()


@pytest.fixture(scope="module")
def plain():
    """The plain-Python module on each runtime: the truth every pair is held to."""
    out = {}
    for minor in MINORS:
        cmd = child_command(interpreter(minor), "plain", str(BASELINE), flags=["-B"])
        path_env = {"PYTHONPATH": str(TESTS)}
        if minor in IN_ROOT:
            rootfs, path = debian_root(minor)
            cmd = rootfs.command(path, cmd, binds=[BASELINE, TESTS, TOOLS], chdir=BASELINE, env=path_env)
        proc = subprocess.run(cmd, cwd=BASELINE, capture_output=True, text=True, timeout=300,
                              env={**{k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}, **path_env})
        assert proc.returncode == 0, f"the plain module on 3.{minor}: exit {proc.returncode}\n{proc.stderr}"
        out[minor] = json.loads(proc.stdout.strip().splitlines()[-1])
    return out


# What the module and the plain module rightly differ in: the file, and the
# namespace's __builtins__ (the builtins module for the module, as the
# import system gives it for that name; the plain module's is its dict).
def as_plain(module):
    return {k: v[:-1] if k == "identities" else v for k, v in module.items() if k != "file"}


@pytest.fixture(scope="module")
def native(builds):
    """Each runtime with its own build: the reference of every other pair."""
    return {minor: run_pair(builds, minor, minor) for minor in MINORS}


MESSAGE = "compiletime version {} of module 'norvane.constants' does not match runtime version {}"
PAIRS = [(b, r) for b in MINORS for r in MINORS]


@pytest.mark.parametrize("build, runtime", PAIRS, ids=[f"build3{b}-on-3{r}" for b, r in PAIRS])
def test_build_on_runtime(builds, native, plain, build, runtime):
    result = native[runtime] if build == runtime else run_pair(builds, build, runtime)
    if runtime < build and (build, runtime) not in LOADED_BY_OLDER:
        kind, text = REFUSAL.get((build, runtime), DEFAULT_REFUSAL)
        assert list(result) == ["refused"] and result["refused"][0] == kind and text in result["refused"][1], result
        return

    reference = native[runtime]
    warns = version_text(build)[0] != version_text(runtime)[0] or version_text(build)[2] != version_text(runtime)[2]
    message = MESSAGE.format(version_text(build), version_text(runtime))

    # The warning, or its absence, exactly where the check says.
    assert result["warnings"] == ([["RuntimeWarning", message]] if warns else [])
    if warns:
        # Refused before the take-over: no traceback entry, no module-table
        # entry, nothing defined.
        assert result["as_error"] == ["RuntimeWarning", message, [], False, []]
    else:
        assert result["as_error"] is None

    # A failed step: its exception, the module's one entry at the line of the
    # lock's definition, its module-table entry removed; then a clean retry.
    message_, entry, stale, where = result["failure"]
    assert message_ == "[Errno 5] no lock today" and not stale
    assert len(entry) == 1 and entry[0][0] == "init norvane.constants"
    assert_stopped_at(where, "push_pull_semaphore")
    if build != runtime:
        assert result["failure"] == reference["failure"]
    # A catalogue entry without "mysql": the subscript's KeyError, its key
    # alone in a tuple (the other runtimes' path makes that tuple apart),
    # at the step of GUI_ENCODINGS (its first reader), as on the build's own
    # runtime.
    kind, args, text, entry, where = result["missing_key"]
    assert [kind, args, text] == ["tuple", ["mysql"], "'mysql'"], result["missing_key"]
    assert len(entry) == 1 and entry[0][0] == "init norvane.constants", result["missing_key"]
    assert_stopped_at(where, "GUI_ENCODINGS")
    if build != runtime:
        assert result["missing_key"] == reference["missing_key"]
    grown, same_counts, walked, texts_grown = result["leak"]
    assert walked == ["tuple", "push_pull_semaphore"], result["leak"]
    assert same_counts and grown[-1] < LEAK_LIMIT and texts_grown == {}, result["leak"]

    module = result["module"]
    assert module["file"].endswith("norvane/constants.so")
    assert module["order"] == ["__builtins__", *SEQUENCE, "__test__"]
    assert module["log"] == [True, "norvane"] and module["lock"] == [True, True]
    assert all(module["identities"]), module["identities"]
    assert len(module["values"]["PY_ENCODINGS"][1]) == 85
    assert len(module["values"]["MYSQL_ENCODINGS"][2]) == 114
    truth = plain[runtime]
    assert truth["identities"][-1] is False  # the plain module's namespace has the builtins dict
    for key in as_plain(truth):
        assert as_plain(module)[key] == as_plain(truth)[key], key


# Python code run by the version warning (warnings.showwarning, the
# filters, logging.captureWarnings handlers) that loads the module again:
# through its spec from inside the handler, or from a second thread while
# the first thread's handler waits. Whatever the interleaving, at most one
# module completes in the process, every load that returned gave a complete
# module, every other load raised, and sys.modules holds the complete one.
def reentry_pairs():
    # The oldest build, whose version warns on every newer runtime; only a
    # pair whose texts differ warns (3.11 and 3.13 both read "3.1"), so an
    # architecture without such a pair has none.
    build = MINORS[0]
    newer = [r for r in MINORS if r > build and version_text(r) != version_text(build)]
    chosen = [r for r in (9, 11, 13) if r in newer] or newer[:3]
    return [(build, r) for r in chosen]


@pytest.mark.parametrize("how", ["handler loads", "second thread"])
@pytest.mark.parametrize("build, runtime", reentry_pairs(), ids=[f"build3{b}-on-3{r}" for b, r in reentry_pairs()])
def test_version_warning_cannot_make_a_second_module(builds, build, runtime, how):
    r = run_pair(builds, build, runtime, ["reentry", how])
    outcomes = [outcome for _, outcome, _ in r["loads"]]
    assert len(outcomes) == 2, r
    assert outcomes.count("complete") == 1, r
    assert all(o == "complete" or (o is None and error) for _, o, error in r["loads"]), r
    assert r["locks"] == 1 and r["held"] == [True, True], r
