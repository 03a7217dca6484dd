"""Properties of the built module itself."""
import os
import platform
import re
import shutil
import subprocess

import pytest


def test_no_cxx_runtime_dependency(nc):
    if shutil.which("ldd") is None:
        pytest.skip("ldd not available")
    if os.environ.get("NORVANE_SANITIZED"):
        pytest.skip("the sanitizer runtimes bring the C++ runtime along")
    out = subprocess.run(["ldd", nc.__file__], capture_output=True, text=True).stdout
    assert "libstdc++" not in out and "libgcc_s" not in out


def test_only_the_entry_is_exported(nc):
    if shutil.which("nm") is None:
        pytest.skip("nm not available")
    out = subprocess.run(["nm", "-D", "--defined-only", nc.__file__], capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_constants"]


def test_native_build_does_not_warn(fresh):
    # Built against this interpreter's own headers, the version check is silent.
    # With the warning an error, the import would fail (fresh.run checks the exit).
    proc = fresh.run("import warnings\nwith warnings.catch_warnings(record=True) as w:\n"
                     "    warnings.simplefilter('always')\n    import norvane.constants\n"
                     "print([str(x.message) for x in w if issubclass(x.category, RuntimeWarning)])",
                     args=("-W", "error::RuntimeWarning"))
    assert proc.stdout.strip().splitlines()[-1] == "[]"


def _readelf(nc, *args):
    if shutil.which("readelf") is None:
        pytest.skip("readelf not available")
    return subprocess.run(["readelf", "-W", *args, nc.__file__], capture_output=True, text=True, check=True).stdout


CODE_SECTIONS = {".init", ".plt", ".plt.got", ".plt.sec", ".iplt", ".text", ".fini"}


def test_loader_layout_is_hardened_and_small(nc):
    # The hardening the loader gives stays: no segment both writable and
    # executable, code mapped apart from all data where the platform's
    # linker does that, every symbol bound at load (BIND_NOW) and its table
    # read-only after (RELRO). And the read-only data has no segment of its
    # own: three mappings, not four (two where code and data share one).
    text = _readelf(nc, "-l")
    headers = re.findall(r"^\s+([A-Z_]+)\s+0x\S+\s+0x\S+\s+0x\S+\s+0x\S+\s+0x\S+\s+([RWE ]+?)\s+0x", text, re.M)
    mapping = re.search(r"Segment Sections\.\.\.\n(.*)", text, re.S).group(1).splitlines()
    sections = [line.split()[1:] for line in mapping if line.strip()]
    assert len(sections) == len(headers), text
    loads = [(flags, sections[i]) for i, (kind, flags) in enumerate(headers) if kind == "LOAD"]
    assert "GNU_RELRO" in [kind for kind, _ in headers], text
    assert re.search(r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags: NOW", _readelf(nc, "-d")), "not bound at load"
    assert not [f for f, _ in loads if "W" in f and "E" in f], loads
    code = [s for f, s in loads if "E" in f]
    assert len(code) == 1, loads
    separate = set(code[0]) <= CODE_SECTIONS
    # The x86 linkers map code apart from all else by default; the aarch64
    # and s390x ones put code and read-only data in one segment.
    assert separate or platform.machine() not in ("x86_64", "i686", "i386"), loads
    if os.environ.get("NORVANE_SANITIZED"):
        return  # the sanitizer's sections are laid out by its own rules
    if separate:
        assert len(loads) == 3 and ".rodata" in loads[0][1], loads
    else:
        assert len(loads) == 2 and ".rodata" in code[0], loads
