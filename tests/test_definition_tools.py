"""The build's readers of the source text: tools/definition_lines.py (each
definition's line) and tools/definition_values.py (each definition's literal
values). Each either writes its header from a text it reads as the compiler
and linecache do, or refuses the text in one line naming it and the line,
and leaves no header."""
import ast
import os
import re
import subprocess
import sys
import types

import pytest
from childlib import TEXT
from conftest import load_tool

# The build's own tools on the build's own text: no platform changes what
# they read or refuse (each platform's build runs them too).
pytestmark = pytest.mark.same_everywhere

lines_tool = load_tool("definition_lines")
values_tool = load_tool("definition_values")
TOOLS = os.path.dirname(lines_tool.__file__)

with open(TEXT, "rb") as f:
    GOOD = f.read()


def _line(text, pattern):
    """The line where pattern first starts in the bytes text."""
    return text[:text.index(pattern)].count(b"\n") + 1


def _replace(old, new):
    assert GOOD.count(old) == 1, old
    return GOOD.replace(old, new), _line(GOOD, old)


def _statement(name, new):
    """The text with the one-line statement binding name replaced by new."""
    pattern = re.compile(rb"^%s = [^\n]*$" % name, re.M)
    m = pattern.search(GOOD)
    assert m, name
    return GOOD[:m.start()] + new + GOOD[m.end():], GOOD[:m.start()].count(b"\n") + 1


def _before(pattern, inserted):
    """The text with inserted at the start of the line holding pattern."""
    at = GOOD.index(b"\n" + pattern) + 1
    return GOOD[:at] + inserted + GOOD[at:], GOOD[:at].count(b"\n") + 1


def run_tool(tool, text, tmp_path):
    """(exit status, stderr, whether the header exists) of the tool run by
    the build's command line on text, over a stale header."""
    path = tmp_path / "constants"
    path.write_bytes(text)
    out = tmp_path / "out.hpp"
    out.write_text("// stale\n")
    r = subprocess.run([sys.executable, os.path.join(TOOLS, tool + ".py"), str(path), str(out)],
                       capture_output=True, text=True, errors="replace")
    return r.returncode, r.stderr, out.exists(), str(path)


# The characters the host's str.splitlines ends a line at, besides the two
# that end one for the compiler too: the truth linecache counts by.
SPLITLINES_ONLY = sorted(c for c in map(chr, range(0x110000)) if len(("a%sb" % c).splitlines()) == 2
                         and c not in "\r\n")


def test_the_refused_line_ends_are_the_hosts():
    assert SPLITLINES_ONLY == sorted(lines_tool.OTHER_LINE_ENDS)


def _cases():
    """(why, how the bad text is made from the good one): made in the test,
    so that a changed value of the text fails the cases that plant at it
    only, never the collection."""
    cases = []
    for c in SPLITLINES_ONLY:
        ch = c.encode("utf-8")
        # In a comment, on a blank line, and in a string: wherever it is,
        # linecache's lines shift from there on.
        cases.append(("%r in a comment" % c, (_before, b"regex_version = ", b"# a" + ch + b"b\n")))
        cases.append(("%r on a blank line" % c, (_before, b"DEFAULT_AUTH_CFG = ", ch + b"\n")))
        cases.append(("%r in a string" % c, (_statement, b"good_name_human_readable",
                                             b'good_name_human_readable = "[-_@~]' + ch + b'"')))
    return cases + [
        ("a NUL byte", (_statement, b"ALT_SEPARATOR", b'ALT_SEPARATOR = "^\0"')),
        ("a byte not UTF-8", (_statement, b"ALT_SEPARATOR", b'ALT_SEPARATOR = "^\xff"')),
        ("a lone surrogate's UTF-8", (_statement, b"ALT_SEPARATOR", b'ALT_SEPARATOR = "^\xed\xa0\x80"')),
        ("a tuple loop target", (_replace, b"for alias in", b"for alias, _ in")),
        ("a tuple class member", (_replace, b"    ON = ", b"    ON, X = 1, ")),
        ("a store into an attribute in the loop",
         (_replace, b"MYSQL_ENCODINGS[alias] = ", b"MYSQL_ENCODINGS.table[alias] = ")),
        ("an attribute stored in the loop", (_replace, b"MYSQL_ENCODINGS[alias] = ", b"log.level = ")),
        ("a tuple target at the top", (_statement, b"MAX_HEADER_LEN", b"MAX_HEADER_LEN, X = 2000, 1")),
        ("an import under another name", (_replace, b"import re\n", b"import re as re\n")),
        ("a conditional statement", (_statement, b"MAX_HEADER_LEN", b"if 1: MAX_HEADER_LEN = 2000")),
        ("an assignment expression", (_statement, b"MAX_HEADER_LEN", b"MAX_HEADER_LEN = (x := 2000)")),
        ("a method in a class", (_replace, b"    COLUMN = ", b"    def f(self): pass\n    COLUMN = ")),
        ("a syntax error", (_statement, b"MAX_HEADER_LEN", b"MAX_HEADER_LEN = = 2000")),
        ("deep nesting", (_statement, b"MAX_HEADER_LEN", b"MAX_HEADER_LEN = " + b"[" * 300 + b"]" * 300)),
    ]


def _make(how):
    make, *args = how
    return make(*args)


@pytest.mark.parametrize("tool", ["definition_lines", "definition_values"])
@pytest.mark.parametrize("why,how", _cases(), ids=[c[0] for c in _cases()])
def test_a_text_it_cannot_count_is_refused_in_one_line(tool, why, how, tmp_path):
    text, line = _make(how)
    if why == "deep nesting":
        # The nesting is refused where the interpreter's compiler refuses it
        # (CPython's parser limit); PyPy's takes it, and so the tools do.
        try:
            compile(text, "norvane/constants", "exec")
        except (SyntaxError, MemoryError, RecursionError):
            pass
        else:
            pytest.skip("this interpreter's compiler takes the nesting")
    status, err, header, path = run_tool(tool, text, tmp_path)
    assert status == 1 and not header, (why, err)
    assert err.count("\n") == 1 and err.startswith("%s:%d: " % (path, line)), (why, err)
    assert "Traceback" not in err


@pytest.mark.parametrize("tool", ["definition_lines", "definition_values"])
def test_a_line_past_what_the_cxx_holds_is_refused(tool, tmp_path):
    # PY_ENCODINGS' entries are written into std::uint16_t: its last entry
    # on line 65,536 no longer fits.
    last = _line(GOOD, b"\n]\n")  # the line the list's last entry ends
    text, _ = _before(b"PY_ENCODINGS = ", b"\n" * (65536 - last))
    assert _line(text, b"\n]\n") == 65536
    status, err, header, path = run_tool(tool, text, tmp_path)
    assert status == 1 and not header and err.count("\n") == 1
    assert err.startswith("%s:65536: the line of PY_ENCODINGS__items does not fit the std::uint16_t" % path), err
    # One line less fits.
    status, err, header, _ = run_tool(tool, text.replace(b"\n" * 3, b"\n" * 2, 1), tmp_path)
    assert status == 0 and header, err


def _member_added():
    text, _ = _replace(b"\nclass AttrType", b"    LOST = 4\n\n\nclass AttrType")
    return text, _line(GOOD, b"class ConnectStatus")


@pytest.mark.parametrize("why,how,says", [
    ("a text where an int is built", (_statement, b"MAX_HEADER_LEN", b'MAX_HEADER_LEN = "2000"'),
     "MAX_HEADER_LEN is a text where its step builds an int"),
    ("a bool where an int is built", (_statement, b"MAX_HEADER_LEN", b"MAX_HEADER_LEN = True"),
     "MAX_HEADER_LEN is a bool where its step builds an int"),
    ("an int past long", (_statement, b"MAX_HEADER_LEN", b"MAX_HEADER_LEN = 9223372036854775808"),
     "MAX_HEADER_LEN is 9223372036854775808: more than the C++'s long holds"),
    ("an expression where an int is built", (_statement, b"MAX_HEADER_LEN", b"MAX_HEADER_LEN = 2 * 1000"),
     "MAX_HEADER_LEN is a BinOp where its step builds an int"),
    ("an int where a text is built", (_statement, b"DEFAULT_SEPARATOR", b"DEFAULT_SEPARATOR = 44"),
     "DEFAULT_SEPARATOR is an int where its step builds a text"),
    ("a key the step does not build", (_replace, b'"basic": {', b'"basic": {"x": 1, '),
     "DEFAULT_AUTH_CFG__authentication_policies__basic has the keys 'x', 'enabled', 'priority' where"),
    ("a list where a tuple is built", (_statement, b"STD_HTTP_METHODS", b'STD_HTTP_METHODS = ["GET"]'),
     "STD_HTTP_METHODS is a List where its step builds a tuple of texts"),
    ("a flag the step does not read",
     (_statement, b"regex_name_forbidden_chars", b'regex_name_forbidden_chars = re.compile(r"x", 2)'),
     "regex_name_forbidden_chars's flag is an int where its step reads an attribute of re"),
    ("too many aliases", (_replace, b'{"aliases": ["cp737"', b'{"aliases": ["cp737"' + b', "x"' * 9),
     "PY_ENCODINGS[7] has 10 aliases: the catalogue holds at most 9"),
    ("an entry's keys swapped", (_replace, b'{"aliases": ["cp737"], "mysql": None}',
                                 b'{"mysql": None, "aliases": ["cp737"]}'),
     "PY_ENCODINGS[7] has the keys 'mysql', 'aliases' where its step builds 'aliases', 'mysql'"),
    ("a class member the step does not store", (_member_added,),
     "class ConnectStatus has the members ON, OFF, CONNECTING, FAILED, LOST where its step stores ON, OFF, "
     "CONNECTING, FAILED"),
    ("one of the three names bound apart", (_replace, b"querydef_permissions = userdef_permissions = ",
                                            b"querydef_permissions = ['x']\nuserdef_permissions = "),
     "the statement binding querydef_permissions binds querydef_permissions where its step binds"),
])
def test_a_value_of_another_shape_is_refused_naming_the_definition(why, how, says, tmp_path):
    text, line = _make(how)
    status, err, header, path = run_tool("definition_values", text, tmp_path)
    assert status == 1 and not header and err.count("\n") == 1, (why, err)
    assert err.startswith("%s:%d: %s" % (path, line, says)), (why, err)


def test_a_missing_or_misordered_definition_is_refused(tmp_path):
    for tool in ("definition_lines", "definition_values"):
        text, _ = _statement(b"MAX_HEADER_LEN", b"")
        status, err, header, path = run_tool(tool, text, tmp_path)
        assert status == 1 and not header and err.startswith(path + ": no definition of MAX_HEADER_LEN"), err
        text = text.replace(b"ID_MAX_LEN = ", b"MAX_HEADER_LEN = 1\nID_MAX_LEN = ")
        status, err, header, path = run_tool(tool, text, tmp_path)
        assert status == 1 and not header and "not in the module's order" in err, err


def test_the_lines_are_where_linecache_finds_each_definition():
    import linecache

    lines = lines_tool.needed_lines(GOOD)
    text = GOOD.decode("utf-8").splitlines()  # as linecache splits it
    linecache.checkcache(TEXT)
    for key in lines_tool.SEQUENCE:
        line = lines[key]
        assert linecache.getline(TEXT, line).rstrip("\n") == text[line - 1]
        assert re.search(r"\b%s\b" % key, text[line - 1]), (key, line)


def _cxx_value(literal):
    """The value a row's C++ initializer stands for."""
    if literal in ("true", "false"):
        return literal == "true"
    if literal == "None":
        return None
    if re.fullmatch(r"-?\d+", literal):
        return int(literal)
    if literal.startswith('R"('):
        return literal[3:-2]
    # "..." "..." pieces: the same escapes in a Python bytes literal, of the
    # text's UTF-8.
    pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', literal)
    return b"".join(ast.literal_eval('b"%s"' % p) for p in pieces).decode("utf-8")


def _header_scalars(header):
    rows = re.findall(r"^(?:inline )?constexpr (?:bool|long|auto&|NoneType) (\w+) = (.*?);$", header, re.M | re.S)
    return {name: _cxx_value(value) for name, value in rows}


def _plain(text):
    """The plain module run from text."""
    module = types.ModuleType("plain")
    exec(compile(text, TEXT, "exec"), module.__dict__)
    return module


def _plain_scalars(plain):
    """What each scalar row of the header should hold, read from the plain
    module's objects: {name: value}, and {name: whether the flag is
    IGNORECASE} for the patterns (a str pattern's flags always hold
    UNICODE, so only IGNORECASE tells what the text passed)."""
    out, ignorecase = {}, {}
    for name, shape in values_tool.SHAPES.items():
        value = getattr(plain, name)
        if shape in (str, int, bool):
            out[name] = value
        elif not isinstance(shape, tuple):  # the tables: below
            if isinstance(shape, dict):
                walk(name, value, out)
        elif shape[0] == "compile":
            if shape[1] is str:
                out[name] = value.pattern
            ignorecase[name + "__flag"] = bool(value.flags & re.IGNORECASE)
        elif shape[0] == "class":
            # 3.13's compiler strips a docstring's indentation: the text's
            # own is the plain module's only before.
            if sys.version_info < (3, 13):
                out[name + "__doc"] = value.__doc__
            for member in values_tool.MEMBERS[name]:
                out[name + "__" + member] = getattr(value, member)
    return out, ignorecase


def walk(prefix, d, out):
    """The leaves of nested dict d under their keys' path."""
    for k, v in d.items():
        if isinstance(v, dict):
            walk(prefix + "__" + k, v, out)
        elif v is not None:
            out[prefix + "__" + k] = v


@pytest.mark.parametrize("planted", [
    None,
    (b"DEFAULT_SEPARATOR", b'DEFAULT_SEPARATOR = "\\u00e9\\"\\\\\\n?\\t\\x7f\\U0001f600"'),
    (b"MAX_HEADER_LEN", b"MAX_HEADER_LEN = -9223372036854775807"),
])
def test_the_header_holds_the_plain_modules_values(planted):
    text = GOOD if planted is None else _statement(*planted)[0]
    source = text.decode("utf-8")
    header = values_tool.header(values_tool.values_of(source), "norvane/constants")
    plain = _plain(source)
    expected, ignorecase = _plain_scalars(plain)
    found = _header_scalars(header)
    flags = {k: found.pop(k) for k in ignorecase}
    if sys.version_info >= (3, 13):
        for k in [k for k in found if k.endswith("__doc")]:
            found.pop(k)
    assert found == expected
    assert {k: f == "IGNORECASE" for k, f in flags.items()} == ignorecase
    assert all(f in (None, "IGNORECASE", "UNICODE") for f in flags.values())
    # The tables' rows: texts as the plain module's lists hold them.
    for name in ("STD_HTTP_METHODS", "EXTENSIONS", "MIME_TYPES", "querydef_permissions", "RESERVED_URL_PARAMS"):
        row = re.search(r"^constexpr Text %s\[\] = \{(.*)\};$" % name, header, re.M).group(1)
        assert [_cxx_value(t) for t in re.findall(r'"(?:[^"\\]|\\.)*"', row)] == list(getattr(plain, name))
    entries = re.findall(r"^    \{\{(.*)\}, (None|\".*\")\},  // (\d+)$", header, re.M)
    assert [([_cxx_value(t) for t in re.findall(r'"[^"]*"', aliases)], _cxx_value(mysql))
            for aliases, mysql, _ in entries] == [(e["aliases"], e["mysql"]) for e in plain.PY_ENCODINGS]
    assert [int(line) for *_, line in entries] == lines_tool.needed_lines(source)["PY_ENCODINGS__items"]
    pairs = re.findall(r'^    \{("[^"]*"), ("[^"]*")\},$', header, re.M)
    assert {_cxx_value(k): _cxx_value(v) for k, v in pairs} == plain.USERFRIENDLY_DBTYPES


def test_each_rows_comment_is_its_statement_in_the_text():
    source = GOOD.decode("utf-8")
    header = values_tool.header(values_tool.values_of(source), "norvane/constants")
    comments = re.findall(r"^// (\d+): (.*)$", header, re.M)
    text = source.splitlines()
    assert len(comments) == len(values_tool.SHAPES)
    for line, statement in comments:
        assert text[int(line) - 1] == statement


STEPS = [os.path.join(os.path.dirname(TEXT), name + ".cpp")
         for name in ("request_vocabulary", "names_and_limits", "encodings", "database_model", "access_control")]


def _steps_with(tmp_path, source, old, new):
    paths = []
    for path in STEPS:
        with open(path, encoding="utf-8") as f:
            code = f.read()
        if os.path.basename(path) == source:
            assert code.count(old) == 1, old
            line = code[:code.index(old)].count("\n") + 1
            code = code.replace(old, new)
        out = tmp_path / os.path.basename(path)
        out.write_text(code, encoding="utf-8")
        paths.append(str(out))
    return paths, line


@pytest.mark.parametrize("source,old,new,text,says", [
    ("request_vocabulary.cpp", "integer(value::MAX_HEADER_LEN)", "integer(4000)", None,
     "in the step of MAX_HEADER_LEN (norvane/constants:141)"),
    ("names_and_limits.cpp", "text(value::good_name_human_readable)", 'text("[-_@~]")', None,
     "in the step of good_name_human_readable (norvane/constants:128)"),
    ("database_model.cpp", "text(ConnectStatus__OFF)", 'text("Disconnected")', None,
     "in the step of ConnectStatus__OFF (norvane/constants:153)"),
    ("database_model.cpp", "line::AttrType, AttrType__doc)", 'line::AttrType, "Class attribute")', None,
     "(in define_attr_type)"),
    ("access_control.cpp", "plain_policy(v::kBasicEnabled, v::kBasicPriority, kBasic)",
     "plain_policy(false, 30, kBasic)", None, "(in define_default_auth_cfg)"),
    # A literal of the code is the step's own only while the text's code holds it.
    ("request_vocabulary.cpp", "", "", (b'"|".join', b'"/".join'),
     "in the step of regex_or_extensions (norvane/constants:122)"),
])
def test_a_value_written_in_a_step_stops_the_build(source, old, new, text, says, tmp_path):
    paths, line = _steps_with(tmp_path, source, old or "namespace nv {", new or "namespace nv {")
    if text is not None:
        with open(STEPS[0], encoding="utf-8") as f:
            line = _line(f.read().encode(), b'text("|")')
    status, err, header, path = run_tool_with(text and GOOD.replace(*text) or GOOD, tmp_path, paths)
    assert status == 1 and not header and err.count("\n") == 1, err
    assert err.startswith("%s:%d: " % (tmp_path / source, line)) and says in err, err
    assert "a literal value written in a definition step" in err


def test_the_steps_as_they_are_write_no_literal_value(tmp_path):
    status, err, header, _ = run_tool_with(GOOD, tmp_path, STEPS)
    assert status == 0 and header and not err, err


def run_tool_with(text, tmp_path, steps):
    path = tmp_path / "constants"
    path.write_bytes(text)
    out = tmp_path / "out.hpp"
    r = subprocess.run([sys.executable, os.path.join(TOOLS, "definition_values.py"), str(path), str(out), *steps],
                       capture_output=True, text=True)
    return r.returncode, r.stderr, out.exists(), str(path)


@pytest.mark.parametrize("tool", ["definition_lines", "definition_values"])
def test_a_text_or_header_it_cannot_open_is_one_line(tool, tmp_path):
    script = os.path.join(TOOLS, tool + ".py")
    for text, out, named in ((tmp_path / "none", tmp_path / "out.hpp", tmp_path / "none"),
                             (TEXT, tmp_path / "no" / "out.hpp", tmp_path / "no" / "out.hpp")):
        r = subprocess.run([sys.executable, script, str(text), str(out)], capture_output=True, text=True)
        assert r.returncode == 1 and r.stderr == "%s: No such file or directory\n" % named, r.stderr
