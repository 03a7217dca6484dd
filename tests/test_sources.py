"""Parts of the sources compiled apart from the module, by the C++ compiler
at hand (CXX, else c++, g++ or clang++; skipped without one): what the
module cannot show at run time."""
import os
import shutil
import struct
import subprocess
import types
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parent.parent / "norvane"
PROBES = Path(__file__).resolve().parent
FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-Werror", "-fno-exceptions", "-fno-rtti"]


@pytest.fixture(scope="module")
def cxx():
    if not (SOURCES / "text.hpp").exists():
        pytest.skip("the sources are not beside these tests")
    for name in [os.environ.get("CXX"), "c++", "g++", "clang++"]:
        if name and shutil.which(name):
            return name
    pytest.skip("no C++ compiler")


def build(cxx, tmp_path, probe, *defines):
    """The probe tests/PROBE compiled and linked into a program; (its path or
    None, the compiler's messages)."""
    program = tmp_path / "probe"
    proc = subprocess.run([cxx, *FLAGS, *defines, "-I", str(SOURCES), "-o", str(program), str(PROBES / probe)],
                          capture_output=True, text=True)
    return (program if proc.returncode == 0 else None), proc.stderr


@pytest.mark.parametrize("length", [255, 256, 300])
def test_a_table_text_too_long_for_its_entry_stops_the_compile(cxx, tmp_path, length):
    # An entry holds a length of 8 bits: the longest text it can hold reads
    # back whole; a longer one is a compile error naming the fault, never a
    # text cut to its length modulo 256 (300 would read back as 44).
    program, messages = build(cxx, tmp_path, "probe_packed_table.cpp", f'-DPROBE_TEXT="{"x" * length}"')
    if length <= 255:
        assert program is not None, messages
        assert subprocess.run([str(program)]).returncode == length
    else:
        assert program is None
        assert "a_packed_table_text_is_longer_than_255_characters" in messages, messages


def test_the_state_pointer_search_covers_every_layout_and_stays_inside(cxx, tmp_path):
    program, messages = build(cxx, tmp_path, "probe_state_search.cpp")
    assert program is not None, messages
    *found, scanned = map(int, subprocess.run([str(program)], capture_output=True, text=True,
                                              check=True).stdout.split())
    # The state pointer's word in every layout of the module object: the
    # fourth (3.15), the fifth (3.8-3.14) and the seventh (3.8-3.12 built
    # with --with-trace-refs, two more header words) are found where they
    # are; a word past the searched ones is never read.
    for word in (3, 4, 6):
        assert found[word] == word
    assert found == [i if i < scanned else -1 for i in range(16)]
    # The search reads only words of the object, on this interpreter as on
    # every CPython the suite runs on (PyPy's module objects have no such
    # size, and its build reads the state pointer through its headers).
    if hasattr(types.ModuleType, "__basicsize__"):
        assert scanned * struct.calcsize("P") <= types.ModuleType.__basicsize__
