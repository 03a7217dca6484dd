"""The wheels: each built from the sdist by a venv's interpreter, repaired,
checked and tested as installed; the ones the platform sessions tested,
kept for the wheels session; and the check of the finished wheelhouse."""
import pathlib
import re
import shutil

import debian_root
from session_matrix import DEBIAN_PYTHONS, FOREIGN_PYTHONS, PYPY_NAMES, PYPY_ROOTS, PYTHONS
from venvs import PINS, ROOT

# Where the sessions of the other platforms leave the wheels they tested,
# for the wheels session to take when they were built from its very sdist.
TESTED = ROOT / "build" / "tested"


def test_requirements():
    """The test extra of pyproject.toml, as pip requirement strings."""
    import tomllib

    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["optional-dependencies"]["test"]


def sha256(path):
    import hashlib

    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def build_wheel(session, venv, sdist, work, house, name, plat):
    """The wheel of venv's interpreter built from sdist by pip (inside the
    root for Debian's interpreters, where CMake finds the cross compiler for
    arm64), repaired by auditwheel into house; its path."""
    raw = work / f"raw-{name}"
    shutil.rmtree(raw, ignore_errors=True)
    venv.run("python", "-m", "pip", "wheel", "-q", "--no-deps", "--wheel-dir", str(raw), str(sdist),
             binds=[work, sdist.parent])
    [wheel] = raw.glob("*.whl")
    before = set(house.iterdir())
    # Without a platform, auditwheel takes the lowest its symbols allow.
    session.run("auditwheel", "repair", *(["--plat", plat] if plat else []), "-w", str(house), str(wheel),
                silent=True)
    [repaired] = set(house.iterdir()) - before
    return repaired


def test_installed(venv, house, sdist, work, name):
    """The wheel in house installed with --no-index into venv (fresh, with
    the test requirements), and the suite run as the README says, by
    `python -m pytest` in the unpacked sdist, so that nothing comes from the
    checkout."""
    import tarfile

    run_dir = work / f"run-{name}"
    shutil.rmtree(run_dir, ignore_errors=True)
    with tarfile.open(sdist) as tar:
        top = tar.getnames()[0].split("/")[0]
        tar.extractall(run_dir, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    run_dir = run_dir / top
    # Under emulation every check costs many times its native time; the
    # ones no platform changes have run natively, so they (and mypy, which
    # only they need) are left out there.
    arch = PYPY_NAMES[name][0] if name in PYPY_NAMES else name.split("-", 1)[0] if "-" in name else None
    emulated = arch is not None and debian_root.ARCHES[arch].emulator is not None
    requirements = [r for r in test_requirements() if not (emulated and r.startswith("mypy"))]
    selection = ("-m", "not cross_version and not same_everywhere") if emulated else ()
    venv.run("python", "-m", "pip", "install", "-q", "-c", PINS, *requirements)
    venv.run("python", "-m", "pip", "install", "-q", "--no-index", "--only-binary", ":all:", "--find-links",
             str(house), "norvane-constants", binds=[house])
    venv.run("python", "-c", "import norvane.constants as m, sys; "
             "assert m.__file__.startswith(sys.prefix), m.__file__; print('testing', m.__file__)",
             binds=[run_dir], chdir=run_dir)
    venv.run("python", "-m", "pytest", "-q", "-p", "no:cacheprovider", *selection, binds=[run_dir], chdir=run_dir)


def release(session, venv, sdist, house, work, name):
    """venv's wheel from sdist: built, repaired into house, checked by
    twine, installed into a fresh venv and tested; its path."""
    # auditwheel here knows only the host's platforms by name; for the
    # others it takes the lowest the symbols allow, which check_wheelhouse
    # checks. (A module that calls no function of the C library, as one
    # build for PyPy, does not name it: auditwheel then needs the platform.)
    pypy_arch = PYPY_NAMES[name][0] if name in PYPY_NAMES else None
    plat = debian_root.ARCHES[pypy_arch].platform if pypy_arch == debian_root.HOST_ARCH else None
    wheel = build_wheel(session, venv, sdist, work, house, name, plat)
    session.run("twine", "check", "--strict", str(wheel))
    test_installed(venv, house, sdist, work, name)
    return wheel


def tested(name, sdist):
    """The wheel the tests session of name built from this very sdist and
    tested as installed, or None."""
    kept = TESTED / name
    stamp = kept / "sdist-sha256"
    wheels = list(kept.glob("*.whl"))
    if stamp.is_file() and stamp.read_text().strip() == sha256(sdist) and len(wheels) == 1:
        return wheels[0]
    return None


def expected_wheels():
    """(python tag, abi tag, platform, the module's file name start) of
    every wheel the wheelhouse holds. A platform names its machine and the
    newest manylinux it may be (auditwheel tags the lowest the symbols
    allow, which may be older still)."""
    out = []
    for minor in PYTHONS + DEBIAN_PYTHONS:
        out.append((minor, "x86_64"))
    for arch, minors in FOREIGN_PYTHONS.items():
        out += [(m, arch) for m in minors]
    rows = []
    for minor, arch in out:
        tag = "cp" + minor.replace(".", "")
        rows.append((tag, tag, debian_root.ARCHES[arch].platform, f"constants.cpython-{tag[2:]}-"))
    for (arch, _), abi in PYPY_ROOTS.items():
        rows.append(("pp311", f"pypy311_{abi}", debian_root.ARCHES[arch].platform, f"constants.pypy311-{abi}-"))
    return rows


LEGACY_MANYLINUX = {"manylinux1": 5, "manylinux2010": 12, "manylinux2014": 17}


def platform_allows(wheel, platform):
    """Whether every platform tag of wheel is platform's machine at a
    manylinux no newer than platform's."""
    newest, machine = re.fullmatch(r"manylinux_2_(\d+)_(\w+)", platform).groups()
    for tag in wheel[:-len(".whl")].split("-")[-1].split("."):
        m = re.fullmatch(r"manylinux_2_(\d+)_(\w+)|(manylinux\d+)_(\w+)", tag)
        if m is None:
            return False
        glibc = int(m.group(1)) if m.group(1) else LEGACY_MANYLINUX.get(m.group(3), 99)
        if (m.group(2) or m.group(4)) != machine or glibc > int(newest):
            return False
    return True


def check_wheelhouse(session, house):
    """The sdist and one manylinux wheel per tested interpreter (eight
    x86_64 CPythons, five aarch64, four each of i686, s390x, ppc64le and
    armv7l, three riscv64, and a PyPy 3.11 per
    ABI and architecture: pp73 and pp80 on x86_64, pp80 on aarch64), each holding the module, its source text (where a
    traceback's printing finds the failing statement), its stub and marker, and nothing else
    (no grafted libraries: the module needs no C++ runtime)."""
    import zipfile

    files = sorted(p.name for p in house.iterdir())
    wheels = [f for f in files if f.endswith(".whl")]
    expected = expected_wheels()
    if len(files) != 1 + len(expected) or len(wheels) != len(expected):
        session.error(f"wheelhouse holds {files}")
    for py, abi, plat, so in expected:
        machine = re.fullmatch(r"manylinux_2_\d+_(\w+)", plat).group(1)
        [wheel] = [w for w in wheels if f"-{py}-{abi}-" in w and w.endswith(f"_{machine}.whl")] or [None]
        if wheel is None or not platform_allows(wheel, plat):
            session.error(f"no wheel {py}-{abi} at {plat} or older in {wheels}")
        names = zipfile.ZipFile(house / wheel).namelist()
        ours = sorted(n for n in names if ".dist-info/" not in n and not n.endswith("/"))
        modules = [n for n in ours if n.endswith(".so")]
        if not (len(modules) == 1 and modules[0].startswith(f"norvane/{so}")
                and sorted(set(ours) - set(modules)) == ["norvane/constants.pyi", "norvane/constants.txt",
                                                           "norvane/py.typed"]):
            session.error(f"{wheel} holds {ours}")
    print("wheelhouse:", *files, sep="\n  ")

