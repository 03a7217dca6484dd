"""What the packaging configuration selects."""
import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_cibuildwheel_builds_exactly_what_is_tested():
    if importlib.util.find_spec("cibuildwheel") is None or not (ROOT / "pyproject.toml").exists():
        pytest.skip("needs cibuildwheel, which the wheels session installs, and the source tree")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    proc = subprocess.run([sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", "linux",
                           str(ROOT)],
                          capture_output=True, text=True, env=env, cwd=ROOT)
    assert proc.returncode == 0, proc.stderr
    # 3.8 is tested here too, but current cibuildwheel no longer builds it;
    # the other architectures only for Debian's interpreters tested there,
    # PyPy 3.11 on x86_64 and aarch64; no musllinux, no free-threaded build.
    expected = {f"cp3{m}-manylinux_x86_64" for m in (9, 10, 11, 12, 13, 14, 15)}
    expected |= {"pp311-manylinux_x86_64", "pp311-manylinux_aarch64"}
    expected |= {f"cp3{m}-manylinux_aarch64" for m in (9, 11, 13, 14, 15)}
    expected |= {f"cp3{m}-manylinux_i686" for m in (11, 13, 14, 15)}
    expected |= {f"cp3{m}-manylinux_{arch}" for m in (11, 13, 14, 15) for arch in ("s390x", "ppc64le", "armv7l")}
    expected |= {f"cp3{m}-manylinux_riscv64" for m in (13, 14, 15)}
    found = proc.stdout.split()
    assert len(found) == len(set(found)) and set(found) == expected, found


# What the sdist leaves out of the project's own files: CI's and the
# maintainers' task and lint configuration, which neither building nor the
# suite reads.
NOT_IN_SDIST = {".gitignore", ".clang-format", ".clang-tidy", "noxfile.py"}
# What commonly lies in a working tree besides the project's files.
CLUTTER = ["venv/pyvenv.cfg", "venv/lib/python3/site-packages/pip/__init__.py", "build/CMakeCache.txt",
           "wheelhouse/norvane_constants-1.0.0-cp311-cp311-linux_x86_64.whl", "dist/old.tar.gz",
           "tests/__pycache__/conftest.cpython-311.pyc", ".pytest_cache/README.md", ".nox/tests/bin/python",
           "norvane/constants.cpython-311-x86_64-linux-gnu.so", "notes.txt", "tests/scratch.log"]


def project_files():
    if importlib.util.find_spec("scikit_build_core") is None:
        pytest.skip("needs scikit-build-core (the test extra)")
    try:
        top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=ROOT, capture_output=True, text=True,
                             check=True).stdout.strip()
        out = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        top, out = None, ""
    # An unpacked sdist may lie inside some other checkout (CI's own): only
    # the project's checkout itself knows its files.
    if top is None or os.path.realpath(top) != os.path.realpath(ROOT):
        pytest.skip("needs the project's git checkout, which knows its files")
    return [f for f in out.split("\0") if f]


def test_sdist_holds_the_project_and_nothing_else_in_the_tree(tmp_path):
    """Built from a tree that holds, besides the project's files, a venv
    without a leading dot (whose interpreter is an absolute symlink, which
    makes an unpacked sdist unusable), build output, a wheelhouse, caches and
    a stray build of the module."""
    import tarfile

    files = project_files()
    tree = tmp_path / "tree"
    for f in files:
        (tree / f).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / f, tree / f)
    for f in CLUTTER:
        (tree / f).parent.mkdir(parents=True, exist_ok=True)
        (tree / f).write_text("clutter\n")
    (tree / "venv" / "bin").mkdir()
    (tree / "venv" / "bin" / "python").symlink_to(sys.executable)
    (tree / "venv" / "lib64").symlink_to("lib")
    proc = subprocess.run([sys.executable, "-c", "import sys; from scikit_build_core.build import build_sdist; "
                           "print(build_sdist(sys.argv[1]))", str(tmp_path / "out")],
                          cwd=tree, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    name = proc.stdout.split()[-1]
    with tarfile.open(tmp_path / "out" / name) as sdist:
        members = sdist.getmembers()
    top = name[:-len(".tar.gz")] + "/"
    assert all(m.isfile() and m.name.startswith(top) for m in members), [m.name for m in members if not m.isfile()]
    found = sorted(m.name[len(top):] for m in members)
    expected = sorted({f for f in files if not f.startswith(".ci/") and f not in NOT_IN_SDIST} | {"PKG-INFO"})
    assert found == expected


def test_installed_package_holds_the_text_where_no_import_looks():
    """The installed files beside the module: its stub, the marker and the
    source text, which a traceback's printing reads, under a name that no
    import of the package probes (the module's name bare would be looked at
    as a package directory by every import)."""
    # Run without the conftest (the wheels session's check of the tree,
    # before any wheel is installed), there is no module to look at.
    nc = pytest.importorskip("norvane.constants", reason="the module is not installed")
    package = os.path.dirname(nc.__file__)
    found = sorted(os.listdir(package))
    module = os.path.basename(nc.__file__)
    others = [f for f in found if f != module and f != "__pycache__"]
    assert sorted(others) == ["constants.pyi", "constants.txt", "py.typed"], found
    # The text is the source text itself.
    text = ROOT / "norvane" / "constants"
    if text.exists():
        assert (Path(package) / "constants.txt").read_bytes() == text.read_bytes()
