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
import json, sys, traceback, warnings
warned = []
if OOM_LINE is not None:
    error = oom_failure(OOM_LINE)
else:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            import norvane.constants
            error = None
        except Exception as e:
            error = e
    warned = [[w.category.__name__, str(w.message)] for w in caught]
text = "".join(traceback.format_exception(type(error), error, error.__traceback__)) if error else ""
lines = text.splitlines()
out = []
for i, line in enumerate(lines):
    if line.startswith('  File "norvane/constants", line '):
        number, function = line.split(", line ", 1)[1].split(", in ", 1)
        printed = lines[i + 1] if i + 1 < len(lines) and lines[i + 1].startswith("    ") else ""
        out.append([function, int(number), printed.strip()])
print(json.dumps([type(error).__name__ if error else None, out, warned]), flush=True)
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
    error, entries, warned = fresh.json(code)
    # Neither the failure nor the offer of the text to linecache warns.
    assert warned == [], (label, warned)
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


# After the refusal, the allocations of the failure path fail one at a time
# (_testcapi's hooks), each in a process forked for it; each reports what
# the import raised and its entries, or that no allocation was left to fail.
FAILURE_PATH_OOM = r"""
import json, os, re, sys, traceback, _testcapi
from childlib import entries
real = re.compile
K = [None]
def compile(p, *a):
    if isinstance(p, str) and p.startswith('^([>=<]'):
        e = re.error('refused')
        REFUSED.append(e)
        _testcapi.set_nomemory(K[0], K[0] + 1)
        raise e
    return real(p, *a)
re.compile = compile
REFUSED = []
outcomes = []
for k in range(2000):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        K[0] = k
        try:
            import norvane.constants
            error = None
        except BaseException as e:
            error = e
        untouched = False
        try:
            for _ in range(k + 2):
                probe = [None] * 4
            del probe
        except MemoryError:
            untouched = True
        _testcapi.remove_mem_hooks()
        report = [k, untouched, error is REFUSED[0], type(error).__name__, entries(error.__traceback__)]
        if untouched:
            text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
            report.append([l.strip() for l in text.splitlines() if l.startswith("    regex_version")])
        os.write(w, json.dumps(report).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    outcomes.append(json.loads(data) if data else [k, "status %d" % status])
    if data and outcomes[-1][1]:
        break
print(json.dumps(outcomes))
"""


@pytest.mark.skipif(not CPYTHON, reason="out of memory at a chosen allocation needs _testcapi's hooks")
def test_failure_path_out_of_memory_keeps_the_failure(fresh):
    # Each allocation after the refusal failing in turn. First the host's
    # own (raising it), last the host's again (the import machinery's, after
    # the module's execution returned: there it may lose the exception, or
    # abort); between them the module's failure path, which must hand on
    # the refusal itself every time: without its entry while making the
    # entry fails, with it while offering the text fails.
    lines = definition_lines()
    if lines is None:
        pytest.skip("no norvane/constants and tools/ beside these tests")
    want = [["init norvane.constants", lines["regex_version"]]]
    outcomes = fresh.json(FAILURE_PATH_OOM)
    last = outcomes[-1]
    assert last[1] is True and last[2] and last[4] == want, last  # no allocation left to fail
    assert last[5] == [source_line(lines["regex_version"])], last
    # The module's failure path: the first run of k that hand on the
    # refusal (after it the host's may, or not).
    same = [len(o) > 2 and o[2] for o in outcomes[:-1]]
    assert True in same, outcomes
    start = same.index(True)
    end = same.index(False, start) if False in same[start:] else len(same)
    found = [outcomes[k][4] for k in range(start, end)]
    ours = list(range(start, end))
    # (the host's last allocations raising it may still come first)
    while found and found[0] == want:
        found, ours = found[1:], ours[1:]
    made = found.index(want) if want in found else len(found)
    assert found == [[]] * made + [want] * (len(found) - made), list(zip(ours, found))
    # The entry (a code object and a frame) costs a few allocations, the
    # offer of the text (its path, the function bound to it, the entry and
    # its key) several more: a fault among them would end the run.
    assert 0 < made and len(found) - made >= 6, list(zip(ours, found))
