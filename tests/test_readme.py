"""What README.md promises users, checked against the installed module: every
sample row of its pattern tables, the pattern texts it shows, and its
examples, so that the documentation cannot drift from the module."""
import ast
import doctest
import re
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
    assert cell.startswith("`") and cell.endswith("`"), cell
    return ast.literal_eval(cell[1:-1])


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
