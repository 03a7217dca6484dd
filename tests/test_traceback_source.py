"""A failed import's traceback shows the failing definition's statement, read
from the module's source text installed beside it, as a plain module's
traceback would: one row per kind of failing step, each in a fresh process,
the printed lines taken from traceback.format_exception."""
import json
import os
import subprocess
import sys

import pytest
from childlib import TEXT, definition_lines

CPYTHON = sys.implementation.name == "cpython"
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "traceback_source_child.py")

# label, the definition (a key of the table of lines, or "1"), exception,
# with the generator's entry, the OOM search. Each row's set-up is the
# child's (traceback_source_child.SETUPS).
ROWS = [
    ("a host import", "threading", "ModuleNotFoundError", False, False),
    ("a name lookup", "regex_extension_case_insensitive", "NameError", False, False),
    ("a pattern compile", "regex_version", "error", False, False),
    ("a walked name rebound to an int", "GUI_ENCODINGS", "TypeError", False, False),
    ("a dict rebound to a tuple", "MYSQL_ENCODINGS__item", "TypeError", False, False),
    ("the generator's element", "regex_or_extensions", "ValueError", True, False),
    ("a list of the catalogue out of memory", "PY_ENCODINGS__items", "MemoryError", False, True),
    ("a class member out of memory", "AttrType__TOONE", "MemoryError", False, True),
    ("the closing step out of memory", "1", "MemoryError", False, True),
]


def run_child(cwd, *args):
    """The child's JSON report, run in cwd with the tests' helpers beside it."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PYTHONPATH")}
    proc = subprocess.run([sys.executable, CHILD, *map(str, args)], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, f"{args}: exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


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
    label, key, kind, genexpr, oom = row
    lines = definition_lines()
    if lines is None:
        pytest.skip("no norvane/constants and tools/ beside these tests")
    if oom and not CPYTHON:
        pytest.skip("out of memory at a chosen allocation needs _testcapi's hooks, which PyPy has not")
    want = line_of(key, lines)
    # Not from a directory holding norvane/constants: the file must be found
    # beside the installed module.
    assert not os.path.exists(os.path.join(fresh.cwd, "norvane", "constants"))
    error, entries, warned = run_child(fresh.cwd, "failing-step", label, *([want] if oom else []))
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
# (the child's failure-path-oom), each in a process forked for it; each
# reports what the import raised and its entries, or that no allocation
# was left to fail.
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
    outcomes = run_child(fresh.cwd, "failure-path-oom")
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
