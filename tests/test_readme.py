"""What README.md promises users, checked against the installed module: every
sample row of its pattern tables, the pattern texts it shows, every value it
states (the "Use" table's cells included), and its examples, so that the
documentation cannot drift from the module."""
import ast
import doctest
import re
import subprocess
import sys
import threading
import types
from pathlib import Path

import pytest
from readme_tables import CALL, NO_MATCH, OFFSET, PATTERN_TEXT, README, TABLES, cells, literal, outcome, section

if not README.exists():
    pytest.skip("README.md is not beside these tests (an installed wheel)", allow_module_level=True)

PATTERNS = ["regex_extension_case_insensitive", "regex_extension", "regex_version", "regex_name_forbidden_chars",
            "regex_good_name", "regex_all_params", "regex_excluded_params"]
ROWS = [pytest.param(head, row, id="%s-line%d" % (CALL.match(head[1]).group(1), OFFSET + n))
        for head, rows, _ in TABLES for n, row in rows]


def test_every_compiled_pattern_has_a_table():
    heads = {CALL.match(c).group(1) for head, _, _ in TABLES for c in head[1:-1]}
    assert heads == set(PATTERNS)
    for head, rows, line in TABLES:
        assert head[-1] == "why" and all(CALL.match(c) for c in head[1:-1]), (line, head)
        assert rows and all(len(row) == len(head) for _, row in rows), line


@pytest.mark.parametrize("head, row", ROWS)
def test_sample_row(nc, head, row):
    text = literal(row[0])
    for call, cell in zip(head[1:-1], row[1:-1]):
        expected = NO_MATCH if cell == NO_MATCH else literal(cell)
        assert outcome(nc, call, text) == expected, (call, text)


def is_re(node, attr=None):
    """node is re.<attr> (any attribute of re without attr)."""
    return (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "re"
            and attr in (None, node.attr))


def test_pattern_texts_shown_are_the_modules(nc):
    """Each `NAME = re.compile(...)` and `NAME = literal` line of the section's
    code blocks."""
    blocks = [b for b in re.findall(r"```python\n(.*?)```", PATTERN_TEXT, re.S) if not b.startswith(">>>")]
    shown = set()
    for line in "".join(blocks).splitlines():
        target, value = line.split(" = ", 1)
        tree = ast.parse(value, mode="eval").body
        if isinstance(tree, ast.Call):
            assert is_re(tree.func, "compile"), line
            text = tree.args[0]
            text = getattr(nc, text.id) if isinstance(text, ast.Name) else ast.literal_eval(text)
            flags = re.UNICODE
            for flag in tree.args[1:]:
                assert is_re(flag), line
                flags |= getattr(re, flag.attr)
            compiled = getattr(nc, target)
            assert (compiled.pattern, compiled.flags) == (text, flags), line
        else:
            assert getattr(nc, target) == ast.literal_eval(tree), line
        shown.add(target)
    assert set(PATTERNS) <= shown


def use_table():
    """(README line, [names], description) of every group of the "Use"
    table's cells: the names written before each parenthesis, and what it
    says of them."""
    text, offset = section(README.read_text(encoding="utf-8"), "## Use")
    groups = []
    for n, line in enumerate(text.splitlines()):
        if not line.startswith("| ") or line.startswith("| Subsystem"):
            continue
        names = []
        for m in re.finditer(r"`(\w+)`|\(((?:[^()]|\([^()]*\))*)\)", cells(line)[1]):
            if m.group(1):
                names.append(m.group(1))
            else:
                groups.append((offset + n + 1, names, m.group(2)))
                names = []
        assert not names, (offset + n, "names without a description", names)
    return groups


USE = use_table()


def not_taken(lock):
    # Another thread can take it: nobody holds it.
    got = []

    def take():
        got.append(lock.acquire(blocking=False))
        if got[0]:
            lock.release()
    t = threading.Thread(target=take)
    t.start()
    t.join()
    return got[0]


def entry_kinds(entry, keys):
    return type(entry) is dict and list(entry) == list(keys)


# What a description of the "Use" table says, as a check of the values it
# describes (the names' values, in the order written); a description that no
# row here reads fails the test, so that no cell goes unchecked.
DESCRIPTIONS = [
    (r"-?\d+", lambda vs, m, nc: all(type(v) is int and v == int(m.group()) for v in vs)),
    (r'"[^"]*"', lambda vs, m, nc: all(type(v) is str and v == ast.literal_eval(m.group()) for v in vs)),
    (r"tuple", lambda vs, m, nc: all(type(v) is tuple for v in vs)),
    (r"str", lambda vs, m, nc: all(type(v) is str for v in vs)),
    (r"dict", lambda vs, m, nc: all(type(v) is dict for v in vs)),
    (r"empty dict", lambda vs, m, nc: all(type(v) is dict and v == {} for v in vs)),
    (r"nested dict", lambda vs, m, nc: all(type(v) is dict and any(type(x) is dict for x in v.values())
                                           for v in vs)),
    (r"lists of str", lambda vs, m, nc: all(type(v) is list and all(type(x) is str for x in v) for v in vs)),
    (r"compiled patterns", lambda vs, m, nc: all(isinstance(v, re.Pattern) for v in vs)),
    (r"constant classes", lambda vs, m, nc: all(type(v) is type for v in vs)),
    (r"the host's modules, bound as attributes",
     lambda vs, m, nc: all(isinstance(v, types.ModuleType) and v is sys.modules[v.__name__] for v in vs)),
    (r'logger "(\w+)"', lambda vs, m, nc: all(v is __import__("logging").getLogger(m.group(1)) for v in vs)),
    (r"a re-entrant lock, never taken by the module",
     lambda vs, m, nc: all(type(v) is type(threading.RLock()) and not_taken(v) for v in vs)),
    (r'(\d+) entries `\{"aliases": \[\.\.\.\], "mysql": str or None\}`',
     lambda vs, m, nc: all(len(v) == int(m.group(1)) and all(
         entry_kinds(e, ["aliases", "mysql"]) and type(e["aliases"]) is list
         and (e["mysql"] is None or type(e["mysql"]) is str) for e in v) for v in vs)),
    (r'(\d+) `\{"label", "mysql": bool\}`',
     lambda vs, m, nc: all(len(v) == int(m.group(1)) and all(
         entry_kinds(e, ["label", "mysql"]) and type(e["mysql"]) is bool for e in v) for v in vs)),
    (r"(\d+) aliases to MySQL character sets",
     lambda vs, m, nc: all(type(v) is dict and len(v) == int(m.group(1))
                           and all(type(x) is str for x in v.values()) for v in vs)),
    (r"one list under three names", lambda vs, m, nc: len(vs) == 3 and type(vs[0]) is list
     and all(v is vs[0] for v in vs)),
    # The loop's variables as it leaves them: the last entry, and the last
    # alias it entered.
    (r"left by the loop that fills `MYSQL_ENCODINGS`",
     lambda vs, m, nc: vs == [nc.PY_ENCODINGS[-1], list(nc.MYSQL_ENCODINGS)[-1]]),
]


@pytest.mark.parametrize("line, names, description", USE, ids=["README.md:%d:%s" % (u[0], u[1][0]) for u in USE])
def test_use_table_describes_the_module(nc, line, names, description):
    [(m, holds)] = [(m, holds) for pattern, holds in DESCRIPTIONS for m in [re.fullmatch(pattern, description)] if m]
    values = [getattr(nc, name) for name in names]
    assert holds(values, m, nc), "README.md:%d says %s (%s); the module's: %s" % (
        line, ", ".join(names), description, ", ".join("%s = %s" % (n, shown(v)) for n, v in zip(names, values)))


def shown(value, limit=120):
    text = repr(value)
    if len(text) > limit:
        text = text[:limit] + "..."
    return "%s of %d: %s" % (type(value).__name__, len(value), text) if isinstance(value, (list, dict)) else text


def test_use_table_names_every_attribute(nc):
    named = [name for _, names, _ in USE for name in names]
    module_own = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__",
                  "__cached__"}
    assert sorted(named) == sorted(set(vars(nc)) - module_own)


# "`NAME` (N)" and "`NAME` (N entries)" anywhere in the README but the "Use"
# table (read above): N is the value, or the number of entries.
STATED = [(n, m.group(1), int(m.group(2)), bool(m.group(3)))
          for n, line in enumerate(README.read_text(encoding="utf-8").splitlines(), 1)
          if n not in {u[0] for u in USE} for m in re.finditer(r"`(\w+)` \((\d+)( entries)?\)", line)]


@pytest.mark.parametrize("line, name, number, entries", STATED, ids=["README.md:%d:%s" % s[:2] for s in STATED])
def test_numbers_stated_are_the_modules(nc, line, name, number, entries):
    value = getattr(nc, name)
    got = len(value) if entries or not isinstance(value, int) else value
    assert got == number, "README.md:%d says %s (%d); the module's: %s" % (line, name, number, shown(value))


def test_examples(nc):
    text = README.read_text(encoding="utf-8")
    test = doctest.DocTestParser().get_doctest(text, {}, "README.md", str(README), 0)
    assert test.examples
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    failed = []
    runner.run(test, out=failed.append)
    assert runner.failures == 0, "".join(failed)


README_TEXT = README.read_text(encoding="utf-8")


def test_no_relative_links():
    """The README is the package's description, shown where no file of the
    source tree is: a link is absolute or none."""
    targets = re.findall(r"\]\(([^)]*)\)", README_TEXT) + re.findall(r"""href=["']([^"']*)""", README_TEXT)
    assert [t for t in targets if not re.match(r"https?://", t)] == []


def quoted(text):
    """The README's text with its line breaks joined, as it reads."""
    return " ".join(text.split())


def refusal(kind):
    """The message the README quotes for a kind of sub-interpreter."""
    m = re.search(r"- an? %s sub-interpreter \([^)]*\)[^\"]*\"(.*?)\"" % kind,
                  quoted(README_TEXT))
    assert m, kind
    return m.group(1)


# Each kind of second interpreter (made by tests/child_subinterp.py) and the
# module that makes it.
@pytest.mark.parametrize("kind, module", [("legacy", "_testcapi"), ("isolated", "_interpreters|_xxsubinterpreters")])
def test_sub_interpreter_refusals_quoted(fresh, kind, module):
    import importlib.util

    if sys.implementation.name == "pypy":
        pytest.skip("PyPy has no sub-interpreters (its _testcapi is a stub)")
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("isolated sub-interpreters came with 3.12")
    if not any(importlib.util.find_spec(m) for m in module.split("|")):
        pytest.skip("this interpreter has no %s" % module)
    # The main interpreter first, then the sub-interpreter; then the other
    # order.
    assert fresh.child("child_subinterp", "main_then_sub", kind) == refusal(kind)
    r = fresh.child("child_subinterp", "sub_then_main", kind)
    if kind == "legacy":
        assert r == ["imported", refusal("legacy")]
    else:  # refused whoever came first, and the main interpreter is not
        assert r == [refusal("isolated"), "imported"]


def test_a_run_before_installing_says_so_in_one_line(tmp_path):
    quote = re.search(r'Before the module is installed, the run stops at once with one line: "(.*?)"(?=\. )',
                      quoted(README_TEXT))
    assert quote
    # The module made unfindable, as before installing.
    proc = subprocess.run([sys.executable, "-c", "import sys, pytest; sys.modules['norvane.constants'] = None; "
                           "sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', sys.argv[1]]))",
                           str(Path(__file__).parent / "test_values.py")],
                          cwd=tmp_path, capture_output=True, text=True)
    lines = [line for line in (proc.stdout + proc.stderr).splitlines() if line.strip()]
    assert proc.returncode == 4 and lines == [quote.group(1).replace("PYTHON", sys.executable)], lines


def test_import_cost_ratios_follow_from_the_figures_shown():
    bench = README.parent / "bench" / "README.md"
    if not bench.exists():
        pytest.skip("bench/README.md is not beside these tests (an installed wheel)")
    text, _ = section(bench.read_text(encoding="utf-8"), "## In short: the module against the plain module")
    for line in text.splitlines():
        if re.match(r"\| 3\.\d+", line):
            _, counts, ratio, _ = cells(line)
            module, plain = (int(c.replace(",", "")) for c in counts.split(" / "))
            assert "%.3f" % (module / plain) == ratio, line
            if line.startswith("| 3.11"):
                row311 = module, plain
    m = re.search(r"\(([\d,]+) instructions in the module's, ([\d,]+) in the plain one's\); without it the ratio is "
                  r"(\d\.\d+)", quoted(text))
    gc_module, gc_plain = (int(g.replace(",", "")) for g in m.groups()[:2])
    assert "%.3f" % ((row311[0] - gc_module) / (row311[1] - gc_plain)) == m.group(3)


@pytest.mark.skipif(sys.implementation.name == "pypy", reason="the list is of CPython's builds")
def test_c_library_imports_named_in_tests_readme(nc):
    import platform
    import shutil

    if platform.machine() != "x86_64" or shutil.which("readelf") is None:
        pytest.skip("the list is of the x86_64 build, read by readelf")
    text = quoted((Path(__file__).parent / "README.md").read_text(encoding="utf-8"))
    named = re.search(r"Of the C library the module imports only (.*?) on x86_64", text).group(1)
    named = set(re.findall(r"`([a-z_]+@GLIBC_[\d.]+)`", named))
    out = subprocess.run(["readelf", "--dyn-syms", "-W", nc.__file__], capture_output=True, text=True,
                         check=True).stdout
    if "__asan_" in out:
        pytest.skip("a sanitizer build calls the sanitizer's functions in place of the C library's")
    imports = set(re.findall(r"[a-z_]+@GLIBC_[\d.]+", out))
    # Each compiler needs some of them (gcc 12 no memset), none another.
    assert imports <= named and "__register_atfork@GLIBC_2.3.2" in imports, [imports, named]


def test_failure_traceback_shown_is_a_real_one(fresh):
    # The README's example: the lines of the module's entry that the
    # traceback module prints when re refuses the version pattern.
    text = quoted(section(README_TEXT, "## Guarantees")[0])
    start = README_TEXT.index('      File "norvane/constants", line ')
    shown = README_TEXT[start:README_TEXT.index("\n\n", start)].splitlines()
    assert "re refusing the version" in text.replace("`", "")
    printed = fresh.json("""
        import json, re, traceback
        real = re.compile
        def refuse(pattern, *flags):
            if isinstance(pattern, str) and pattern.startswith("^([>=<]"):
                raise re.error("refused")
            return real(pattern, *flags)
        re.compile = refuse
        try:
            import norvane.constants
        except re.error as e:
            print(json.dumps(traceback.format_exception(type(e), e, e.__traceback__)))
    """)
    entry = [p for p in printed if p.startswith('  File "norvane/constants"')]
    assert [line[4:] for line in shown] == "".join(entry).splitlines()
