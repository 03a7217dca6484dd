"""A runtime without a function the module needs refuses it at the import.

Every runtime function and object the module uses is bound by the dynamic
linker when the module is loaded, the ones that only failure paths and
hostile values reach included: a runtime that lacks one must refuse the
module there, with an ImportError, never leave it to a failure path to call
through a symbol that was never found. A copy of the installed module with
one symbol's name changed in its string table stands in for such a runtime.
"""
import os
import struct
import sys

import pytest

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="ELF string tables")

# Reached only by failure paths, hostile values or another runtime.
RARELY_USED = [
    "PyErr_Format", "PyErr_WarnEx", "PyErr_ExceptionMatches", "PyErr_Clear", "PyCode_NewEmpty",
    "PyFrame_New", "PyTraceBack_Here", "PyObject_GetItem", "PyObject_SetItem",
    "PyObject_GetIter", "PyIter_Next", "PyExc_ImportError", "PyExc_NameError", "PyExc_RuntimeWarning",
]


def dynamic_strings(data):
    """(offset, size) of an ELF file's dynamic string table, the names the
    loader binds (an unstripped file holds them once more, for its symbol
    table)."""
    is64, order = data[4] == 2, "<" if data[5] == 1 else ">"
    shoff, entry, header = (0x28, 0x3A, order + "IIQQQQ") if is64 else (0x20, 0x2E, order + "IIIIII")
    (table,) = struct.unpack_from(order + ("Q" if is64 else "I"), data, shoff)
    size, count, names = struct.unpack_from(order + "HHH", data, entry)
    sections = [struct.unpack_from(header, data, table + i * size) for i in range(count)]
    strings = sections[names][4]
    [found] = [(offset, length) for name, _, _, _, offset, length in sections
               if data[strings + name:strings + name + 8] == b".dynstr\0"]
    return found


def runtime_name(symbol):
    # PyPy's headers rename the C API (PyErr_WarnEx is PyPyErr_WarnEx there).
    return ("PyPy" + symbol[2:]) if sys.implementation.name == "pypy" else symbol


@pytest.mark.parametrize("symbol", RARELY_USED)
def test_missing_symbol_refuses_the_import(nc, fresh, tmp_path, symbol):
    name = runtime_name(symbol).encode()
    data = open(nc.__file__, "rb").read()
    entry = b"\0" + name + b"\0"
    offset, size = dynamic_strings(data)
    table = data[offset:offset + size]
    assert table.count(entry) == 1, f"{symbol} is not bound at load"
    # Same length, so nothing else in the file moves.
    patched = tmp_path / "norvane" / os.path.basename(nc.__file__)
    patched.parent.mkdir()
    patched.write_bytes(data[:offset] + table.replace(entry, b"\0" + name[:-1] + b"\x01\0") + data[offset + size:])
    result = fresh.child("child_import", "load_from", str(patched))
    assert result[0] == "ImportError", result
    assert "undefined symbol" in result[1] and name[:-1].decode() in result[1], result
    assert result[2] is False


def test_nothing_is_looked_up_by_name(nc):
    """No dlsym or dlopen: a symbol looked up on first use could be missing
    on the one path that needs it."""
    data = open(nc.__file__, "rb").read()
    for lookup in (b"\0dlsym\0", b"\0dlopen\0", b"\0dlvsym\0"):
        assert lookup not in data
