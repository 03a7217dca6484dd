"""What README.md promises users, checked against the installed module: every
sample row of its pattern tables, the pattern texts it shows, and its
examples, so that the documentation cannot drift from the module."""
import ast
import doctest
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
if not README.exists():
    pytest.skip("README.md is not beside these tests (an installed wheel)", allow_module_level=True)

PATTERNS = ["regex_extension_case_insensitive", "regex_extension", "regex_version", "regex_name_forbidden_chars",
            "regex_good_name", "regex_all_params", "regex_excluded_params"]
# A result column's head: the call made on each row's text.
CALL = re.compile(r"`(\w+)\.(search|match|fullmatch|findall)\(text\)(\.group\(\)|\.groups\(\))?`$")
NO_MATCH = "no match"


def section(text, heading):
    """The section under heading, and the README line it starts after."""
    start = text.index("\n" + heading + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end != -1 else len(text)], text.count("\n", 0, start)


def cells(line):
    # A table cell never holds "|" here; literals with one would need escaping.
    return [c.strip() for c in line.strip().strip("|").split("|")]


def literal(cell):
    """A cell's Python literal, or a str literal repeated (`'a' * 129`)."""
    assert cell.startswith("`") and cell.endswith("`"), cell
    tree = ast.parse(cell[1:-1], mode="eval").body
    if isinstance(tree, ast.BinOp) and isinstance(tree.op, ast.Mult):
        text, times = ast.literal_eval(tree.left), ast.literal_eval(tree.right)
        assert isinstance(text, str) and isinstance(times, int), cell
        return text * times
    return ast.literal_eval(tree)


def tables(text):
    """(head, rows, line number) of every table whose columns are calls."""
    lines = text.splitlines()
    out = []
    i = 0
    while i < len(lines):
        if lines[i].startswith("| text |") and i + 1 < len(lines) and lines[i + 1].startswith("|---"):
            head, rows, first = cells(lines[i]), [], i + 1
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append((i + 1, cells(lines[i])))
                i += 1
            out.append((head, rows, first))
        else:
            i += 1
    return out


def outcome(nc, call, text):
    name, method, then = CALL.match(call).groups()
    found = getattr(getattr(nc, name), method)(text)
    if method == "findall":
        return found
    if found is None:
        return NO_MATCH
    return found.groups() if then == ".groups()" else found.group()


PATTERN_TEXT, OFFSET = section(README.read_text(encoding="utf-8"), "## The patterns")
TABLES = tables(PATTERN_TEXT)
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


# Each kind of second interpreter: the code that makes it import the module
# after the main interpreter did, and the first words of its entry in the README.
LEGACY = """
import _testcapi
assert _testcapi.run_in_subinterp(code) == 0
"""
ISOLATED = """
try:
    import _interpreters as interpreters
    run = interpreters.exec
except ImportError:
    import _xxsubinterpreters as interpreters
    run = interpreters.run_string
assert run(interpreters.create(), code) is None
"""
SUB = """
import json, os, sys
out = os.path.abspath("sub.json")
code = '''
import json
try:
    import norvane.constants
    r = "imported"
except ImportError as e:
    r = str(e)
open(%r, "w").write(json.dumps(r))
''' % out
def main():
    try:
        import norvane.constants
        return "imported"
    except ImportError as e:
        return str(e)
"""


def refusal(kind):
    """The message the README quotes for a kind of sub-interpreter."""
    m = re.search(r"- an? %s sub-interpreter \([^)]*\)[^\"]*\"(.*?)\"" % kind,
                  quoted(README_TEXT))
    assert m, kind
    return m.group(1)


@pytest.mark.parametrize("kind, make, module", [("legacy", LEGACY, "_testcapi"),
                                                ("isolated", ISOLATED, "_interpreters|_xxsubinterpreters")])
def test_sub_interpreter_refusals_quoted(fresh, kind, make, module):
    import importlib.util

    if sys.implementation.name == "pypy":
        pytest.skip("PyPy has no sub-interpreters (its _testcapi is a stub)")
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("isolated sub-interpreters came with 3.12")
    if not any(importlib.util.find_spec(m) for m in module.split("|")):
        pytest.skip("this interpreter has no %s" % module)
    # The main interpreter first, then the sub-interpreter; then the other
    # order.
    first = fresh.json(SUB + "print(main())\n" + make + "print(json.dumps(open(out).read()))\n")
    assert json.loads(first) == refusal(kind)
    r = fresh.json(SUB + make + "print(json.dumps([json.load(open(out)), main()]))\n")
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
