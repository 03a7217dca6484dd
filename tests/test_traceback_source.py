"""A failed import's traceback shows the failing definition's statement, read
from the module's source text installed beside it, as a plain module's
traceback would: one row per kind of failing step, each in a fresh process,
the printed lines taken from traceback.format_exception."""
import os
import sys

import pytest
from childlib import TEXT, definition_lines

CPYTHON = sys.implementation.name == "cpython"

# Runs in the child after the row's set-up: imports the module and prints
# the module's entries of the formatted traceback, each with the source
# line printed under it ("" for none).
REPORT = r"""
import json, sys, traceback
if OOM_LINE is not None:
    error = oom_failure(OOM_LINE)
else:
    try:
        import norvane.constants
        error = None
    except Exception as e:
        error = e
text = "".join(traceback.format_exception(type(error), error, error.__traceback__)) if error else ""
lines = text.splitlines()
out = []
for i, line in enumerate(lines):
    if line.startswith('  File "norvane/constants", line '):
        number, function = line.split(", line ", 1)[1].split(", in ", 1)
        printed = lines[i + 1] if i + 1 < len(lines) and lines[i + 1].startswith("    ") else ""
        out.append([function, int(number), printed.strip()])
print(json.dumps([type(error).__name__ if error else None, out]), flush=True)
"""

# Makes the allocations of the import fail one at a time (_testcapi's
# hooks), from the first on, each in a process forked for it (a failure
# that the host swallows lets the import succeed), until a failure's module
# entry names the line; that process then reports.
OOM = r"""
def oom_failure(line):
    import logging, os, re, threading, _testcapi
    for k in range(100000):
        pid = os.fork()
        if pid == 0:
            _testcapi.set_nomemory(k, k + 1)
            try:
                import norvane.constants
            except MemoryError as e:
                _testcapi.remove_mem_hooks()
                tb = e.__traceback__
                while tb is not None and tb.tb_frame.f_code.co_filename != "norvane/constants":
                    tb = tb.tb_next
                if tb is not None and tb.tb_lineno == line and tb.tb_frame.f_code.co_name == "init norvane.constants":
                    return e  # this process reports
            except BaseException:
                pass
            os._exit(3 if "norvane.constants" in sys.modules else 2)
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
            os._exit(0)  # the child reported
        if k > 20000:
            break
    return None
"""

BAD_FORMAT = """
class Unformattable:
    def __format__(self, spec):
        raise ValueError("no format")
"""

# label, set-up run before the import, the definition (a key of the table of
# lines, or "1"), exception, with the generator's entry, the OOM search.
ROWS = [
    ("a host import", "import logging, sys\nsys.modules['threading'] = None\n",
     "threading", "ModuleNotFoundError", False, False),
    ("a name lookup", "from childlib import at_first_read\nat_first_read('re', lambda ns: ns.pop('re'))\n",
     "regex_extension_case_insensitive", "NameError", False, False),
    ("a pattern compile",
     "import re\nreal = re.compile\n"
     "def compile(p, *a):\n"
     "    if isinstance(p, str) and p.startswith('^([>=<]'):\n"
     "        raise re.error('refused')\n"
     "    return real(p, *a)\n"
     "re.compile = compile\n",
     "regex_version", "error", False, False),
    ("a walked name rebound to an int",
     "from childlib import at_first_read\nat_first_read('PY_ENCODINGS', lambda ns: ns.__setitem__('PY_ENCODINGS', 5))\n",
     "GUI_ENCODINGS", "TypeError", False, False),
    ("a dict rebound to a tuple",
     "from childlib import at_first_read\n"
     "at_first_read('MYSQL_ENCODINGS', lambda ns: ns.__setitem__('MYSQL_ENCODINGS', ()))\n",
     "MYSQL_ENCODINGS__item", "TypeError", False, False),
    ("the generator's element",
     "from childlib import at_first_read\n" + BAD_FORMAT
     + "at_first_read('EXTENSIONS', lambda ns: ns.__setitem__('EXTENSIONS', [Unformattable()]))\n",
     "regex_or_extensions", "ValueError", True, False),
    ("a list of the catalogue out of memory", "", "PY_ENCODINGS__items", "MemoryError", False, True),
    ("a class member out of memory", "", "AttrType__TOONE", "MemoryError", False, True),
    ("the closing step out of memory", "", "1", "MemoryError", False, True),
]


def source_line(n):
    with open(TEXT, encoding="utf-8") as f:
        return f.read().splitlines()[n - 1].strip()


def line_of(key, lines):
    if key == "1":
        return 1
    line = lines[key]
    return line[5] if isinstance(line, list) else line  # a catalogue entry: the sixth


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_failing_step_prints_its_statement(fresh, row):
    label, setup, key, kind, genexpr, oom = row
    lines = definition_lines()
    if lines is None:
        pytest.skip("no norvane/constants and tools/ beside these tests")
    if oom and not CPYTHON:
        pytest.skip("out of memory at a chosen allocation needs _testcapi's hooks, which PyPy has not")
    want = line_of(key, lines)
    code = "OOM_LINE = %r\n" % (want if oom else None) + OOM + setup + REPORT
    # Not from a directory holding norvane/constants: the file must be found
    # beside the installed module.
    assert not os.path.exists(os.path.join(fresh.cwd, "norvane", "constants"))
    error, entries = fresh.json(code)
    assert error == kind or (kind, error) == ("error", "PatternError"), (label, error, entries)  # 3.13's name
    statement = source_line(want)
    expected = [["init norvane.constants", want, statement]]
    if genexpr:
        expected.append(["genexpr", want, statement])
    assert entries == expected, label


def test_printed_statement_is_the_definitions_own(fresh):
    # The table the build read names the very line that the text holds the
    # statement on; checked here against the statement's own text.
    lines = definition_lines()
    if lines is None:
        pytest.skip("no norvane/constants and tools/ beside these tests")
    assert source_line(lines["regex_version"]).startswith("regex_version = re.compile(")
    assert source_line(lines["AttrType"]) == "class AttrType:"
    assert source_line(lines["AttrType__TOONE"]) == "TOONE = 2"
    assert source_line(lines["MYSQL_ENCODINGS__item"]) == 'MYSQL_ENCODINGS[alias] = enc["mysql"]'
    assert source_line(lines["PY_ENCODINGS__items"][5]).startswith('{"aliases": ["cp437"')


def test_missing_text_leaves_the_entries_as_they_are(fresh, tmp_path):
    # A copy of the installed package without its text (a vendored one): the
    # entry and its line are unchanged, only no statement is printed.
    import shutil

    import norvane.constants as nc

    package = os.path.dirname(nc.__file__)
    copy = tmp_path / "site" / "norvane"
    copy.mkdir(parents=True)
    shutil.copy(nc.__file__, copy)
    lines = definition_lines()
    if lines is None:
        pytest.skip("no norvane/constants and tools/ beside these tests")
    assert os.path.exists(os.path.join(package, "constants"))
    code = ("import sys\nsys.path.insert(0, %r)\n" % str(tmp_path / "site") + "OOM_LINE = None\n" + OOM
            + ROWS[2][1] + REPORT.replace("print(json.dumps([", "print(json.dumps([__import__('importlib.util').util.find_spec('norvane.constants').origin, "))
    # Without site-packages (-S), where linecache's own search along
    # sys.path would find the installed text.
    where, error, entries = fresh.json(code, args=["-S"])
    assert where.startswith(str(copy)), where
    assert error in ("error", "PatternError")
    assert entries == [["init norvane.constants", lines["regex_version"], ""]]
