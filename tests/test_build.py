"""Properties of the built module itself."""
import collections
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


# What UBSan's check of calls through function pointers (clang's
# -fsanitize=function) adds to the exports: the type information of each
# function type it checks, _ZTIF...E, and its name, _ZTSF...E, both weak.
SANITIZER_TYPEINFO = re.compile(r"_ZT[IS](F.*E)")


def test_only_the_entry_is_exported(nc):
    if shutil.which("nm") is None:
        pytest.skip("nm not available")
    out = subprocess.run(["nm", "-D", "--defined-only", nc.__file__], capture_output=True, text=True).stdout
    exported = [tuple(line.split()[-2:]) for line in out.splitlines()]
    added = [(kind, symbol) for kind, symbol in exported if SANITIZER_TYPEINFO.fullmatch(symbol)]
    if os.environ.get("NORVANE_SANITIZED") and added:
        # Only in a build whose UBSan makes that check, and each type's
        # information with its name.
        undefined = subprocess.run(["nm", "-D", "--undefined-only", nc.__file__], capture_output=True,
                                   text=True).stdout
        assert "__ubsan_handle_function_type_mismatch" in undefined, added
        assert {kind for kind, _ in added} == {"V"}, added
        types = collections.Counter(SANITIZER_TYPEINFO.fullmatch(symbol).group(1) for _, symbol in added)
        assert set(types.values()) == {2}, types
        exported = [(kind, symbol) for kind, symbol in exported if (kind, symbol) not in added]
    assert [symbol for _, symbol in exported] == ["PyInit_constants"]


def test_native_build_does_not_warn(fresh):
    # Built against this interpreter's own headers, the version check is silent.
    # With the warning an error, the import would fail (fresh.child checks the exit).
    assert fresh.child("child_import", "runtime_warnings", flags=("-W", "error::RuntimeWarning")) == []


# Which build the suite reads, as the session that built it says: unset,
# the default one (every toolchain-specific option that CMake's checks find
# working); "portable", the one of NORVANE_PORTABLE=ON (none of them).
BUILD = os.environ.get("NORVANE_BUILD", "default")
assert BUILD in ("default", "portable"), f"NORVANE_BUILD={BUILD}"
default_build = pytest.mark.skipif(BUILD != "default", reason=f"the {BUILD} build")
portable_build = pytest.mark.skipif(BUILD != "portable", reason=f"the {BUILD} build")


def _readelf(nc, *args):
    path = nc if isinstance(nc, (str, os.PathLike)) else nc.__file__
    if shutil.which("readelf") is None:
        pytest.skip("readelf not available")
    return subprocess.run(["readelf", "-W", *args, path], capture_output=True, text=True, check=True).stdout


def _loads(path):
    """The LOAD segments of path, each as (flags, its sections)."""
    text = _readelf(path, "-l")
    headers = re.findall(r"^\s+([A-Z_]+)\s+0x\S+\s+0x\S+\s+0x\S+\s+0x\S+\s+0x\S+\s+([RWE ]+?)\s+\S+$", text, re.M)
    mapping = re.search(r"Segment Sections\.\.\.\n(.*)", text, re.S).group(1).splitlines()
    sections = [line.split()[1:] for line in mapping if line.strip()]
    assert len(sections) == len(headers), text
    return ({kind: sections[i] for i, (kind, _) in enumerate(headers)},
            [(flags, sections[i]) for i, (kind, flags) in enumerate(headers) if kind == "LOAD"])


CODE_SECTIONS = {".init", ".plt", ".plt.got", ".plt.sec", ".iplt", ".text", ".fini"}


@default_build
def test_loader_layout_is_hardened_and_small(nc):
    # The hardening the loader gives stays: no segment both writable and
    # executable, code mapped apart from all data where the platform's
    # linker does that, every symbol bound at load (BIND_NOW) and its table
    # read-only after (RELRO). And the read-only data has no segment of its
    # own: three mappings, not four (two where code and data share one; one
    # more where the linker, as lld does, maps the RELRO part of the
    # writable data apart from the rest).
    kinds, loads = _loads(nc.__file__)
    assert "GNU_RELRO" in kinds, kinds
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
    writable = [s for f, s in loads if "W" in f]
    assert len(writable) == 1 or len(writable) == 2 and writable[0] == kinds["GNU_RELRO"], loads
    if separate:
        assert len(loads) == 2 + len(writable) and ".rodata" in loads[0][1], loads
    else:
        assert len(loads) == 1 + len(writable) and ".rodata" in code[0], loads


REFERENCE_SOURCE = """
extern int external_function(int);
const char table[] = "read-only data";
int entry(int i) { return external_function(table[i & 7]); }
"""


def _shape(path):
    """What the toolchain-specific options change in a shared object, as
    readelf tells it: bound at load, linked with the start files (their
    DT_INIT), the read-only data in the headers' segment, the relocation
    kind of a call of another library's function, and its unwind entries."""
    kinds, loads = _loads(path)
    dynamic = _readelf(path, "-d")
    relocs = _readelf(path, "-r")
    call = "PyModuleDef_Init" if "PyModuleDef_Init" in relocs else "external_function"
    [call_reloc] = [line.split()[2] for line in relocs.splitlines() if re.search(rf"\s{call}(@\S*)? \+", line)]
    return {
        "bound at load": bool(re.search(r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags: NOW", dynamic)),
        "start files": "(INIT)" in dynamic,
        "read-only data beside the headers": ".rodata" in loads[0][1] and ".dynsym" in loads[0][1],
        "call relocation": call_reloc,
        "unwind entries": _readelf(path, "--debug-dump=frames").count(" FDE "),
    }


@portable_build
def test_portable_build_carries_no_toolchain_option(nc, tmp_path):
    # The portable build is what the toolchain makes of the sources by
    # default: its shape is that of a one-function shared object linked
    # here with no option but -shared, by the same compiler driver (CC,
    # else cc) as the module's build. A toolchain that binds at load by
    # default does so in both.
    cc = os.environ.get("CC", "cc")
    if shutil.which(cc) is None:
        pytest.skip(f"no C compiler ({cc}) for the reference object")
    source = tmp_path / "reference.c"
    source.write_text(REFERENCE_SOURCE)
    reference = tmp_path / "reference.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(reference), str(source)], check=True)
    module, plain = _shape(nc.__file__), _shape(reference)
    # Each function of the module has its unwind entry, as the one function
    # of the reference has: more than the reference's, which has one own.
    assert module.pop("unwind entries") > plain.pop("unwind entries"), module
    assert module == plain
