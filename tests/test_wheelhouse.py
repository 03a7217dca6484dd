"""tools/wheelhouse.py: its check of the finished wheelhouse against made-up
wheels, its list of wheels against the build selection of pyproject.toml's
[tool.cibuildwheel], and which kept wheel it takes for an sdist."""
import sys
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.same_everywhere

TOOLS = Path(__file__).resolve().parent.parent / "tools"


@pytest.fixture(scope="module")
def wheelhouse():
    """tools/wheelhouse.py, which imports its siblings by name."""
    if not (TOOLS / "wheelhouse.py").exists():
        pytest.skip("the tools are not beside these tests (an installed wheel)")
    sys.path.insert(0, str(TOOLS))
    try:
        import wheelhouse
    finally:
        sys.path.remove(str(TOOLS))
    return wheelhouse


class Refused(Exception):
    pass


class Session:
    """What check_wheelhouse uses of a nox session."""

    def error(self, message):
        raise Refused(message)


def machine_of(platform):
    return platform.split("_", 3)[3]


def make_wheel(house, py, abi, platform, so, extra=()):
    """A wheel as auditwheel names it, holding the module (named as a build
    for py and abi is), the source text, stub, marker and metadata."""
    name = f"norvane_constants-1.0.0-{py}-{abi}-{platform}.whl"
    with zipfile.ZipFile(house / name, "w") as wheel:
        for member in [f"norvane/{so}{machine_of(platform)}-linux-gnu.so", "norvane/constants.txt",
                       "norvane/constants.pyi", "norvane/py.typed", "norvane_constants-1.0.0.dist-info/METADATA",
                       "norvane_constants-1.0.0.dist-info/WHEEL", *extra]:
            wheel.writestr(member, "")
    return name


def fill(house, rows):
    (house / "norvane_constants-1.0.0.tar.gz").write_bytes(b"")
    return [make_wheel(house, *row) for row in rows]


def test_wheels_are_the_cibuildwheel_selection_and_3_8(wheelhouse):
    """Each wheel's interpreter and machine is one that [tool.cibuildwheel]
    builds, or 3.8 on x86_64 (which cibuildwheel no longer builds), and
    every one of those has a wheel; PyPy has one per ABI of Debian's."""
    tomllib = pytest.importorskip("tomllib")
    with open(TOOLS.parent / "pyproject.toml", "rb") as f:
        selection = set(tomllib.load(f)["tool"]["cibuildwheel"]["build"])
    rows = wheelhouse.expected_wheels()
    assert len(rows) == len(set(rows))
    assert {f"{py}-manylinux_{machine_of(plat)}" for py, _, plat, _ in rows} == selection | {"cp38-manylinux_x86_64"}
    assert sorted(abi for py, abi, _, _ in rows if py.startswith("pp")) == [
        "pypy311_pp73", "pypy311_pp80", "pypy311_pp80"]


def test_a_complete_wheelhouse_passes(wheelhouse, tmp_path, capsys):
    rows = wheelhouse.expected_wheels()
    names = fill(tmp_path, rows)
    wheelhouse.check_wheelhouse(Session(), tmp_path)
    assert capsys.readouterr().out.split() == ["wheelhouse:", *sorted([*names, "norvane_constants-1.0.0.tar.gz"])]


def newer(platform):
    return platform.replace("manylinux_2_17_", "manylinux_2_28_")


# What a wheelhouse must not be: each case changes the complete one.
FAULTS = {
    "a wheel missing": lambda rows: rows[1:],
    "a wheel too many": lambda rows: [*rows, ("cp38", "cp38", "manylinux_2_17_aarch64", "constants.cpython-38-")],
    "a newer manylinux than allowed": lambda rows: [(py, abi, newer(plat), so) for py, abi, plat, so in rows],
    "another machine": lambda rows: [(*rows[0][:2], "manylinux_2_17_ppc64le", rows[0][3]), *rows[1:]],
    "the module of another interpreter": lambda rows: [(*rows[0][:3], rows[1][3]), *rows[1:]],
    "a grafted library": lambda rows: [(*rows[0], ["norvane_constants.libs/libstdc++.so.6"]), *rows[1:]],
    "a file beside the module": lambda rows: [(*rows[0], ["norvane/__init__.py"]), *rows[1:]],
}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_wrong_wheelhouse_is_refused(wheelhouse, tmp_path, fault):
    fill(tmp_path, FAULTS[fault](wheelhouse.expected_wheels()))
    with pytest.raises(Refused):
        wheelhouse.check_wheelhouse(Session(), tmp_path)


@pytest.mark.parametrize("tags, platform, allowed", [
    ("manylinux_2_17_x86_64.manylinux2014_x86_64", "manylinux_2_17_x86_64", True),
    ("manylinux_2_5_i686.manylinux1_i686", "manylinux_2_17_i686", True),
    ("manylinux_2_12_x86_64.manylinux2010_x86_64", "manylinux_2_17_x86_64", True),
    ("manylinux_2_28_x86_64", "manylinux_2_17_x86_64", False),
    ("manylinux_2_17_x86_64.manylinux_2_28_x86_64", "manylinux_2_17_x86_64", False),
    ("manylinux2014_aarch64", "manylinux_2_17_x86_64", False),
    ("linux_x86_64", "manylinux_2_17_x86_64", False),
    ("musllinux_1_2_x86_64", "manylinux_2_17_x86_64", False),
])
def test_platform_tags(wheelhouse, tags, platform, allowed):
    assert wheelhouse.platform_allows(f"norvane_constants-1.0.0-cp311-cp311-{tags}.whl", platform) is allowed


def test_a_kept_wheel_is_taken_only_for_its_own_sdist(wheelhouse, tmp_path, monkeypatch):
    """A platform session keeps its tested wheel with the digest of the sdist
    it was built from; the wheels session takes it for that sdist alone."""
    monkeypatch.setattr(wheelhouse, "TESTED", tmp_path / "tested")
    sdist, other = tmp_path / "a.tar.gz", tmp_path / "b.tar.gz"
    sdist.write_bytes(b"the sdist")
    other.write_bytes(b"another sdist")
    kept = tmp_path / "tested" / "i686-3.11"
    kept.mkdir(parents=True)
    assert wheelhouse.tested("i686-3.11", sdist) is None
    wheel = kept / "norvane_constants-1.0.0-cp311-cp311-manylinux_2_17_i686.whl"
    wheel.write_bytes(b"")
    (kept / "sdist-sha256").write_text(wheelhouse.sha256(sdist) + "\n")
    assert wheelhouse.tested("i686-3.11", sdist) == wheel
    assert wheelhouse.tested("i686-3.11", other) is None
    assert wheelhouse.tested("i686-3.13", sdist) is None
    (kept / "norvane_constants-1.0.0-cp311-cp311-manylinux_2_5_i686.whl").write_bytes(b"")
    assert wheelhouse.tested("i686-3.11", sdist) is None
