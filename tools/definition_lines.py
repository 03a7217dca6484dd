#!/usr/bin/env python
"""The line of every definition in the module's source text (norvane/constants).

The build runs it to write the C++ include file of those lines, from which
each traceback entry takes its line; the tests import it to read the same
lines. A key names a definition:

    NAME                  the statement binding NAME (its first line); a
                          class: its `class` line
    CLASS__MEMBER         a member of a class
    NAME__KEY[__KEY...]   a dict display under a key of NAME's dict display
    NAME__items           a list display's elements, one line each
    LOOPVAR__if           the `if` statement in the loop over LOOPVAR
    TABLE__item           the store TABLE[...] = ... in a loop

A text it cannot count as linecache will (a character str.splitlines ends
a line at besides \\n, \\r\\n and \\r; a NUL; bytes not UTF-8; a construct it
does not read; a line past its C++ type) is refused in one line naming the
text and the line, and no header is written.

    python tools/definition_lines.py norvane/constants OUT.hpp
"""
import argparse
import ast
import io
import os
import sys
import tokenize

# What the module's C++ reads, in the order of the definition sequence: a
# text without one of them cannot build the module.
SEQUENCE = [
    "logging", "re", "threading", "log", "STD_HTTP_METHODS", "EXTENSIONS", "MIME_TYPES",
    "querydef_permissions", "userdef_permissions", "dbdef_permissions", "RESERVED_URL_PARAMS",
    "PY_ENCODINGS", "GUI_ENCODINGS", "MYSQL_ENCODINGS", "enc", "alias", "regex_or_extensions",
    "regex_extension_case_insensitive", "regex_extension", "regex_version", "regex_name_forbidden_chars",
    "good_name_human_readable", "regex_good_name_str", "regex_good_name", "regex_all_params",
    "regex_excluded_params", "ID_MAX_LEN", "PASSWORD_MAX_LEN", "APIKEY_MAX_LEN", "DESC_MAX_LEN",
    "EMAIL_MAX_LEN", "MAX_HEADER_LEN", "DEFAULT_SEPARATOR", "ALT_SEPARATOR", "DEFAULT_WILDCARD",
    "push_pull_semaphore", "ConnectStatus", "AttrType", "TableReflectStatus", "USERFRIENDLY_DBTYPES",
    "DEFAULT_AUTH_CFG",
]
NEEDED = SEQUENCE + [
    "ConnectStatus__ON", "ConnectStatus__OFF", "ConnectStatus__CONNECTING", "ConnectStatus__FAILED",
    "AttrType__COLUMN", "AttrType__TOONE", "AttrType__TOMANY",
    "TableReflectStatus__LISTED", "TableReflectStatus__REFLECTED", "TableReflectStatus__MAPPED",
    "TableReflectStatus__FAILED",
    "PY_ENCODINGS__items", "enc__if", "MYSQL_ENCODINGS__item",
    "DEFAULT_AUTH_CFG__authentication_policies",
    *("DEFAULT_AUTH_CFG__authentication_policies__" + p
      for p in ("jwt", "jwt__gui", "login_form", "login_form__gui", "apikey", "apikey__gui", "basic", "cookie")),
]

# The C++ types the header writes a line into, and the largest line each holds.
LINE_TYPES = {"int": 2**31 - 1, "std::uint16_t": 2**16 - 1}
SCALAR_TYPE, LIST_TYPE = "int", "std::uint16_t"

# Where str.splitlines, and so linecache, ends a line and the compiler does
# not: one of them before a definition would shift the line a traceback
# prints. (\n, \r\n and \r end a line for both.)
OTHER_LINE_ENDS = {
    "\v": "a vertical tab (\\v)", "\f": "a form feed (\\f)", "\x1c": "a file separator (\\x1c)",
    "\x1d": "a group separator (\\x1d)", "\x1e": "a record separator (\\x1e)",
    "\x85": "a next line (U+0085)", "\u2028": "a line separator (U+2028)",
    "\u2029": "a paragraph separator (U+2029)",
}


class Missing(Exception):
    pass


class Refused(Exception):
    """A text the tool cannot count as linecache will: line is where."""

    def __init__(self, line, why):
        super().__init__(why)
        self.line = line


def _line_of(data, at):
    """The compiler's line of offset at in data (str or bytes): \\n, \\r\\n
    and \\r end a line."""
    nl, cr = ("\n", "\r") if isinstance(data, str) else (b"\n", b"\r")
    head = data[:at]
    return head.count(nl) + head.count(cr) - head.count(cr + nl) + 1


def decode(data):
    """The text of the bytes data; Refused where they are not a text the
    tool and linecache count alike."""
    nul = data.find(b"\0")
    if nul >= 0:
        raise Refused(_line_of(data, nul), "a NUL byte")
    try:
        source = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Refused(_line_of(data, e.start), "not UTF-8 (byte 0x%02x)" % data[e.start])
    ends = [(source.find(c), c) for c in OTHER_LINE_ENDS if c in source]
    if ends:
        at, c = min(ends)
        raise Refused(_line_of(source, at), "%s, where linecache ends a line and the compiler does not"
                      % OTHER_LINE_ENDS[c])
    return source


def a(noun):
    """noun with its indefinite article."""
    return ("an " if noun[:1] in "AEIOUaeiou" else "a ") + noun


def _name(node, what):
    if not isinstance(node, ast.Name):
        raise Refused(node.lineno, "%s is %s, not a name: the line tool reads only names there"
                      % (what, a(type(node).__name__)))
    return node.id


def _dict_lines(key, node, out):
    for k, v in zip(node.keys, node.values):
        if isinstance(k, ast.Constant) and isinstance(k.value, str) and isinstance(v, ast.Dict):
            out[key + "__" + k.value] = v.lineno
            _dict_lines(key + "__" + k.value, v, out)


def _value_lines(name, value, out):
    if isinstance(value, ast.Dict):
        _dict_lines(name, value, out)
    elif isinstance(value, ast.List) and value.elts and all(isinstance(e, ast.Dict) for e in value.elts):
        out[name + "__items"] = [e.lineno for e in value.elts]


def _refuse_else(s):
    if s.orelse:
        raise Refused(s.orelse[0].lineno, "an else clause in the loop: the line tool does not read it")


def _loop_lines(loop, out, order):
    var = _name(loop.target, "the loop's target")
    _refuse_else(loop)
    out[var] = loop.lineno
    order.append(var)
    for s in loop.body:
        if isinstance(s, ast.If):
            _refuse_else(s)
            out[var + "__if"] = s.lineno
            for inner in s.body:
                if isinstance(inner, ast.For):
                    _loop_lines(inner, out, order)
                else:
                    _loop_statement(inner, out, order)
        elif isinstance(s, ast.For):
            _loop_lines(s, out, order)
        else:
            _loop_statement(s, out, order)


def _loop_statement(s, out, order):
    if (isinstance(s, ast.Assign) and len(s.targets) == 1 and isinstance(s.targets[0], ast.Subscript)):
        out[_name(s.targets[0].value, "the store's table") + "__item"] = s.lineno
        return
    raise Refused(s.lineno, "%s in the loop: the line tool reads there only loops, ifs and stores "
                  "TABLE[...] = ..." % a(type(s).__name__))


def _class_lines(s, out, order):
    out[s.name] = s.lineno
    order.append(s.name)
    for i, member in enumerate(s.body):
        if isinstance(member, ast.Assign):
            for target in member.targets:
                out[s.name + "__" + _name(target, "the class member's target")] = member.lineno
        elif not (isinstance(member, ast.Pass) or isinstance(member, ast.Expr) and i == 0
                  and isinstance(member.value, ast.Constant)):
            raise Refused(member.lineno, "%s in class %s: the line tool reads there only a docstring and "
                          "NAME = ... members" % (a(type(member).__name__), s.name))


def _statement_lines(s, out, order):
    if isinstance(s, ast.Import):
        for alias in s.names:
            if alias.asname or "." in alias.name:
                raise Refused(s.lineno, "import %s%s: the line tool reads only plain imports"
                              % (alias.name, " as " + alias.asname if alias.asname else ""))
            out[alias.name] = s.lineno
            order.append(alias.name)
    elif isinstance(s, ast.Assign):
        for target in s.targets:
            name = _name(target, "the assignment's target")
            out[name] = s.lineno
            order.append(name)
            _value_lines(name, s.value, out)
    elif isinstance(s, ast.ClassDef):
        _class_lines(s, out, order)
    elif isinstance(s, ast.For):
        _loop_lines(s, out, order)
    elif not isinstance(s, ast.Expr):
        raise Refused(s.lineno, "%s statement: the line tool reads only imports, assignments, classes, "
                      "loops and expressions" % a(type(s).__name__))


def _deepest_line(source):
    """The line where brackets nest deepest (where a compiler without room
    for the nesting stops)."""
    depth = best = 0
    line = 1
    try:
        for tok in tokenize.generate_tokens(io.StringIO(source).readline):
            if tok.type == tokenize.OP and tok.string in "([{":
                depth += 1
                if depth > best:
                    best, line = depth, tok.start[0]
            elif tok.type == tokenize.OP and tok.string in ")]}":
                depth -= 1
    except (tokenize.TokenError, SyntaxError):
        pass
    return line


def _parse_quietly(source):
    """ast.parse, with standard error closed: 3.8's parser writes a line of
    its own there ("s_push: parser stack overflow") before its MemoryError."""
    try:
        saved = os.dup(2)
    except OSError:
        return ast.parse(source)
    try:
        quiet = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(quiet, 2)
        finally:
            os.close(quiet)
        return ast.parse(source)
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def parse(source):
    try:
        tree = _parse_quietly(source)
    except SyntaxError as e:
        raise Refused(e.lineno or 1, "a syntax error: %s" % e.msg)
    except (MemoryError, RecursionError):
        raise Refused(_deepest_line(source), "nested too deeply for the compiler")
    # A name bound inside an expression is out of the sequence's sight.
    for node in ast.walk(tree):
        if type(node).__name__ == "NamedExpr":
            raise Refused(node.lineno, "an assignment expression (:=): the line tool does not read it")
    return tree


def lines_of(source):
    """{key: line, or list of lines} of the text, and the names the module
    binds in the text's order (a loop's variables as its loops come)."""
    out, order = {}, []
    for s in parse(source).body:
        try:
            _statement_lines(s, out, order)
        except Refused:
            raise
        except Exception as e:  # a shape the checks above let through: still this statement's line
            raise Refused(s.lineno, "a construct the line tool does not read (%s: %s)" % (type(e).__name__, e))
    return out, order


def _check_fits(lines):
    for key, line in lines.items():
        n, type_ = (max(line), LIST_TYPE) if isinstance(line, list) else (line, SCALAR_TYPE)
        if n > LINE_TYPES[type_]:
            raise Refused(n, "the line of %s does not fit the %s the C++ holds it in (at most %d)"
                          % (key, type_, LINE_TYPES[type_]))


def needed_lines(source):
    """The lines the module's C++ needs; Missing names what the text lacks,
    Refused where the text cannot be counted as linecache counts it."""
    if isinstance(source, bytes):
        source = decode(source)
    else:
        decode(source.encode("utf-8", "surrogatepass"))
    out, order = lines_of(source)
    missing = [k for k in NEEDED if k not in out]
    if missing:
        raise Missing("no definition of %s" % ", ".join(missing))
    bound = [n for n in order if n in SEQUENCE]
    if bound != SEQUENCE:
        raise Missing("the definitions are not in the module's order: %s" % ", ".join(bound))
    lines = {k: out[k] for k in NEEDED}
    _check_fits(lines)
    return lines


def header(lines, source_name):
    rows = []
    for key, line in lines.items():
        if isinstance(line, list):
            rows.append("inline constexpr %s %s[%d] = {%s};" % (LIST_TYPE, key, len(line), ", ".join(map(str, line))))
        else:
            rows.append("inline constexpr %s %s = %d;" % (SCALAR_TYPE, key, line))
    return ("// Generated by tools/definition_lines.py from %s: the line of each\n"
            "// definition in the module's source text, for its traceback entry.\n"
            "#pragma once\n\n#include <cstdint>\n\nnamespace nv::line {\n\n%s\n\n}  // namespace nv::line\n"
            % (source_name, "\n".join(rows)))


def read_text(path):
    """The text at path, checked; exits with one line naming path and the
    line where the tool cannot count it."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        sys.exit("%s: %s" % (path, e.strerror))
    try:
        source = decode(data)
        parse(source)
    except Refused as e:
        refuse(path, e)
    return source


def refuse(path, e):
    where = "%s:%d" % (path, e.line) if isinstance(e, Refused) else path
    sys.exit("%s: %s (the module's C++ is built from this text)" % (where, e))


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: nothing that includes it is rebuilt
    except (OSError, ValueError):
        pass
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as e:
        remove(path)
        sys.exit("%s: %s" % (path, e.strerror))


def remove(path):
    """No header from a text refused: a stale one is not left for a build."""
    try:
        os.remove(path)
    except OSError:
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("text", help="the module's source text (norvane/constants)")
    parser.add_argument("out", help="the C++ include file to write")
    args = parser.parse_args(argv)
    try:
        source = read_text(args.text)
        try:
            lines = needed_lines(source)
        except (Missing, Refused) as e:
            refuse(args.text, e)
    except SystemExit:
        remove(args.out)
        raise
    write_if_changed(args.out, header(lines, "norvane/constants"))


if __name__ == "__main__":
    main()
