"""The pattern tables of README.md, read for the tests: every row's text and
what each column's call gives for it. The README is the one table of the
patterns' cases; test_readme checks each cell, test_patterns runs its own
checks over every row."""
import ast
import re
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"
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
    """(head, rows, line number) of every table whose columns are calls;
    rows are (line number, cells)."""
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


# None of it where the README is not beside the tests (an installed wheel's
# suite): the tests that read it skip.
PATTERN_TEXT, OFFSET = section(README.read_text(encoding="utf-8"), "## The patterns") if README.exists() else ("", 0)
TABLES = tables(PATTERN_TEXT)


def rows_of(*names):
    """(text, the expected result of each named pattern's column, in that
    order, None for no match; the README line) of every row of the table
    whose columns call exactly those patterns."""
    out = []
    for head, rows, _ in TABLES:
        if [CALL.match(c).group(1) for c in head[1:-1]] == list(names):
            for n, row in rows:
                out.append((literal(row[0]), *[None if c == NO_MATCH else literal(c) for c in row[1:-1]],
                            OFFSET + n))
    assert out, names
    return out
