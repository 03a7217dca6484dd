"""The failure path's offer of the source text to linecache, against the
plain module, one hostile host per row, each in fresh processes
(source_offer_child.py): the module's traceback prints the failing
definition's statement as the text holds it when printed, or none, never
another line; printing it never raises; nothing warns; and between the
refusal and the import's end nothing is imported and no file is opened."""
import json
import os
import shutil
import subprocess
import sys

import pytest
from childlib import TEXT, definition_lines

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "source_offer_child.py")
# The installed text's name beside the module.
INSTALLED_TEXT = "constants.txt"
OLD_LINECACHE = sys.version_info < (3, 10) and sys.implementation.name == "cpython"

S, NONE, RAISES, EDITED = "the statement", "no statement", "the printing raises", "the edited statement"

# row, what the plain module's traceback shows, what the module's shows.
# The plain module reads its own file by its code's file name; the module's
# entry finds the text beside __file__ as the failure leaves it.
ROWS = [
    ("the failure as it is", S, S),
    ("NUL in __file__", S, NONE),
    ("a byte that is not UTF-8 in the text", RAISES if OLD_LINECACHE else NONE, NONE),
    # linecache would split where the compiler does not: no statement
    # rather than the line before (regex_version's).
    ("a form feed on a blank line of the text", S, NONE),
    ("U+2028 in the text's docstring", S, NONE),
    ("the text edited between two failures", EDITED, EDITED),
    ("the text edited before the first failure's printing", EDITED, EDITED),
    ("the text gone", NONE, NONE),
    ("the external loaders missing from sys.modules", S, S),
    ("ModuleSpec returning None", S, S),
    # Nothing to offer it to: the entry's own loader has no source.
    ("linecache not imported", S, NONE),
    ("linecache.cache rebound to another dict", S, S),
    ("linecache.cache deleted", S, NONE),
    ("linecache.cache a mapping that is no dict", S, NONE),
    ("linecache.getlines raising until the printing", S, S),
    ("__file__ missing", S, NONE),
    ("__file__ bytes", S, NONE),
    # Its methods are not run: no statement.
    ("__file__ a str subclass", S, NONE),
    ("__file__ without a directory", S, NONE),
    ("__file__ in a directory that does not exist", S, NONE),
]


def run_child(cwd, mode, row, site=None, flags=()):
    env = dict(os.environ)
    for k in ("PYTHONWARNINGS", "PYTHONPATH", "PYTHONSTARTUP"):
        env.pop(k, None)
    cmd = [sys.executable, *flags, CHILD, mode, row, *([site] if site else [])]
    proc = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"{mode} {row!r}: exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture
def lines():
    found = definition_lines()
    if found is None:
        pytest.skip("no norvane/constants and tools/ beside these tests")
    return found


def installed_copy(where, text=True):
    """A copy of the installed package (the module and its text) in
    where/norvane; where."""
    import norvane.constants as nc

    package = os.path.dirname(nc.__file__)
    copy = os.path.join(where, "norvane")
    os.makedirs(copy)
    shutil.copy(nc.__file__, copy)
    if text:
        shutil.copy(os.path.join(package, INSTALLED_TEXT), copy)
    return str(where)


def statement(n):
    with open(TEXT, encoding="utf-8") as f:
        return f.read().splitlines()[n - 1].strip()


def shown(report, want):
    """What a report's traceback shows under the module's entry."""
    if report["format_error"] is not None:
        return RAISES
    [printed] = report["printed"]
    return {"": NONE, statement(want): S, statement(want) + "  # edited": EDITED}.get(printed, printed)


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_hostile_host_against_the_plain_module(tmp_path, lines, row):
    name, plain_shows, ours_shows = row
    want = lines["regex_name_forbidden_chars"]
    site = installed_copy(tmp_path / "site")
    assert not os.path.exists(os.path.join(str(tmp_path), "norvane", "constants"))  # none in the cwd
    for mode, site_arg, expected in (("plain", None, plain_shows), ("ours", site, ours_shows)):
        got = run_child(str(tmp_path), mode, name, site_arg)
        if mode == "ours":
            assert got["failing_line"] == want  # the table the build read, and the installed text
        for i, report in enumerate(got["reports"]):
            where = (mode, name, i)
            # The same failure, at the same entry, whatever the host does.
            assert report["error"] in (["error", "refused"], ["PatternError", "refused"]), (where, report)
            assert report["entries"] == [["init norvane.constants", want]], (where, report)
            first_of_two = len(got["reports"]) == 2 and i == 0
            assert shown(report, want) == (S if first_of_two else expected), (where, report)
            assert report["warnings"] == [], (where, report)
            if mode == "ours":
                # The failure path imports nothing and opens nothing.
                assert report["imported"] == [], (where, report)
                assert report["opened"] == [] or not got["audited"], (where, report)
        if mode == "ours" and sys.implementation.name == "cpython":
            assert got["audited"]  # the hook saw the child's own open


def test_found_beside_a_module_loaded_by_path(tmp_path, lines):
    # A copy of the package loaded from its path, without site-packages
    # (-S): only the text beside the copy's module can be found, and the
    # copy's text is edited at the statement so that no other file can
    # print it.
    site = installed_copy(tmp_path / "elsewhere")
    got = run_child(str(tmp_path), "path", "the text edited before the first failure's printing", site, ["-S"])
    [report] = got["reports"]
    assert report["entries"] == [["init norvane.constants", lines["regex_name_forbidden_chars"]]], report
    assert shown(report, lines["regex_name_forbidden_chars"]) == EDITED, report


def test_missing_text_prints_the_entry_alone(tmp_path, lines):
    # A vendored copy without its text, on sys.path: linecache finds no
    # other file for the entry's name along sys.path.
    site = installed_copy(tmp_path / "site", text=False)
    got = run_child(str(tmp_path), "ours", "the failure as it is", site)
    [report] = got["reports"]
    assert report["entries"] == [["init norvane.constants", lines["regex_name_forbidden_chars"]]], report
    assert report["printed"] == [""] and report["format_error"] is None, report


def test_no_linecache_entry_after_a_successful_import(fresh):
    # The text is offered on failures only.
    found = fresh.json("import linecache, json, norvane.constants\n"
                       "print(json.dumps(['norvane/constants' in linecache.cache, sorted(linecache.cache)]))\n")
    assert found[0] is False, found


def test_failure_without_linecache_imports_and_opens_nothing(tmp_path, lines):
    # A process that has not imported linecache, traceback or logging, with
    # logging blocked: the import fails at its first definition, and from
    # the import's start to its end nothing is imported and nothing but the
    # module's own files is opened.
    proc = subprocess.run([sys.executable, os.path.join(HERE, "blocked_logging_child.py")], cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=300,
                          env={k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONWARNINGS")})
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert report["error"] == ["ModuleNotFoundError", "import of logging halted; None in sys.modules"], report
    assert report["entries"] == [["init norvane.constants", lines["logging"]]], report
    assert report["before"] == [], report  # none of them imported before
    assert report["imported"] == [], report
    assert report["opened"] == [] or not report["audited"], report
