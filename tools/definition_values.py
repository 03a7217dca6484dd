#!/usr/bin/env python
"""The literal values of the definitions in the module's source text
(norvane/constants), as the C++ include file the definition steps read them
from.

The steps stay hand-written, in their order; every literal they bind (the
texts and numbers of the tables, the patterns and their flags, the classes'
docstrings and members, the authentication defaults) is read here from the
text, so that a value is stated in the text only. Each definition has the
shape its step builds (SHAPES): a text whose definition has another shape,
lacks one or holds one out of order is refused, in one line naming the
definition and the text's line, and no header is written. The header's
rows read like the text's, each under the line it comes from.

Given the steps' sources too, it refuses a literal value written in one of
them (integer(2000) where the text says MAX_HEADER_LEN = 2000), naming the
source's line and the definition's: the value is then the text's only.

    python tools/definition_values.py norvane/constants OUT.hpp [STEPS.cpp...]
"""
import argparse
import ast
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import definition_lines  # noqa: E402  (beside this script; the same reading and refusals)

# What a step builds of each definition, in the text's order. A shape is
# str, int or bool (a literal of exactly that type), None (the literal None),
# ("tuple", str) or ("list", str) (a display of texts), ("compile", str or
# None) (re.compile of a literal pattern, or of a name, None, and at most one
# flag re.FLAG), "catalogue" (the encodings' list of
# {"aliases": [texts], "mysql": text or None}), "names" (a dict display of
# texts to texts), ("class", str or int) (a class of a docstring and members
# of that type), or a dict: a dict display of exactly those keys, in order.
SHAPES = {
    "STD_HTTP_METHODS": ("tuple", str),
    "EXTENSIONS": ("list", str),
    "MIME_TYPES": ("list", str),
    "querydef_permissions": ("list", str),
    "RESERVED_URL_PARAMS": ("list", str),
    "PY_ENCODINGS": "catalogue",
    "regex_extension_case_insensitive": ("compile", None),
    "regex_extension": ("compile", None),
    "regex_version": ("compile", str),
    "regex_name_forbidden_chars": ("compile", str),
    "good_name_human_readable": str,
    "regex_good_name_str": str,
    "regex_good_name": ("compile", None),
    "regex_all_params": ("compile", str),
    "regex_excluded_params": ("compile", str),
    "ID_MAX_LEN": int,
    "PASSWORD_MAX_LEN": int,
    "APIKEY_MAX_LEN": int,
    "DESC_MAX_LEN": int,
    "EMAIL_MAX_LEN": int,
    "MAX_HEADER_LEN": int,
    "DEFAULT_SEPARATOR": str,
    "ALT_SEPARATOR": str,
    "DEFAULT_WILDCARD": str,
    "ConnectStatus": ("class", str),
    "AttrType": ("class", int),
    "TableReflectStatus": ("class", int),
    "USERFRIENDLY_DBTYPES": "names",
    "DEFAULT_AUTH_CFG": {"authentication_policies": {
        "jwt": {"enabled": bool, "priority": int, "gui": {"visible": bool}, "identity_providers": None},
        "login_form": {"enabled": bool, "priority": int, "gui": {"visible": bool}},
        "apikey": {"enabled": bool, "priority": int, "appid_name": str, "apikey_name": str,
                   "gui": {"visible": bool}},
        "basic": {"enabled": bool, "priority": int},
        "cookie": {"enabled": bool, "priority": int},
    }},
}
# The names a statement binds to one value, as its step stores it.
TARGETS = {"querydef_permissions": ["querydef_permissions", "userdef_permissions", "dbdef_permissions"]}
# The members of each class, in order, as its step stores them.
MEMBERS = {
    "ConnectStatus": ["ON", "OFF", "CONNECTING", "FAILED"],
    "AttrType": ["COLUMN", "TOONE", "TOMANY"],
    "TableReflectStatus": ["LISTED", "REFLECTED", "MAPPED", "FAILED"],
}
# The steps' integer(long), on LP64; -LONG_MAX - 1 is left out, whose
# literal does not fit. (A narrower long fails the compile, naming the row.)
LONG_MAX = 2**63 - 1
KIND = {str: "a text", int: "an int", bool: "a bool", None: "None"}


class Differs(definition_lines.Refused):
    pass


def _kind_of(node):
    if isinstance(node, ast.Constant):
        return KIND.get(type(node.value) if node.value is not None else None, type(node.value).__name__)
    return definition_lines.a(type(node).__name__)


def _literal(node, kind, what):
    """The value of node, a literal of kind (str, int, bool or None)."""
    if (kind is int and isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub)
            and isinstance(node.operand, ast.Constant) and type(node.operand.value) is int):
        return -_literal(node.operand, kind, what)  # a negative int is written so
    if isinstance(node, ast.Constant) and (node.value is None if kind is None else type(node.value) is kind):
        if kind is int and node.value > LONG_MAX:
            raise Differs(node.lineno, "%s is %d: more than the C++'s long holds" % (what, node.value))
        return node.value
    raise Differs(node.lineno, "%s is %s where its step builds %s" % (what, _kind_of(node), KIND[kind]))


def _texts(node, display, what):
    if not isinstance(node, display):
        raise Differs(node.lineno, "%s is %s where its step builds a %s of texts"
                      % (what, _kind_of(node), display.__name__.lower()))
    return [_literal(e, str, "%s[%d]" % (what, i)) for i, e in enumerate(node.elts)]


def _keys(node, keys, what):
    """The values of dict display node, whose keys are exactly keys, in order."""
    if not isinstance(node, ast.Dict):
        raise Differs(node.lineno, "%s is %s where its step builds a dict" % (what, _kind_of(node)))
    found = [k.value if isinstance(k, ast.Constant) and isinstance(k.value, str) else None for k in node.keys]
    if found != list(keys):
        raise Differs(node.lineno, "%s has the keys %s where its step builds %s"
                      % (what, ", ".join(map(repr, found)), ", ".join(map(repr, keys))))
    return node.values


def _re_attribute(node, what):
    if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "re"):
        return node.attr
    raise Differs(node.lineno, "%s is %s where its step reads an attribute of re" % (what, _kind_of(node)))


def _compile(node, pattern, what):
    """(pattern text or None, flag name or None) of re.compile(...)."""
    if not (isinstance(node, ast.Call) and not node.keywords and 1 <= len(node.args) <= 2
            and _re_attribute(node.func, what + "'s callee") == "compile"):
        raise Differs(node.lineno, "%s is not re.compile(PATTERN[, re.FLAG]), which its step calls" % what)
    if pattern is None:
        if not isinstance(node.args[0], ast.Name):
            raise Differs(node.lineno, "%s compiles %s where its step compiles a name"
                          % (what, _kind_of(node.args[0])))
        text = None
    else:
        text = _literal(node.args[0], str, what + "'s pattern")
    flag = _re_attribute(node.args[1], what + "'s flag") if len(node.args) == 2 else None
    return text, flag


def _rows(name, shape, node, line):
    """The header's rows of definition name, of value node."""
    if shape in (str, int, bool):
        return [_scalar(name, _literal(node, shape, name))]
    if isinstance(shape, tuple) and shape[0] in ("tuple", "list"):
        display = ast.Tuple if shape[0] == "tuple" else ast.List
        return ["constexpr Text %s[] = {%s};" % (name, ", ".join(map(cxx_text, _texts(node, display, name))))]
    if isinstance(shape, tuple) and shape[0] == "compile":
        text, flag = _compile(node, shape[1], name)
        rows = [] if text is None else [_scalar(name, text)]
        return rows + [_scalar(name + "__flag", flag)]
    if shape == "catalogue":
        if not isinstance(node, ast.List):
            raise Differs(node.lineno, "%s is %s where its step builds a list" % (name, _kind_of(node)))
        rows = ["constexpr Encoding %s[] = {" % name]
        for i, entry in enumerate(node.elts):
            what = "%s[%d]" % (name, i)
            aliases, mysql = _keys(entry, ("aliases", "mysql"), what)
            texts = _texts(aliases, ast.List, what + "['aliases']")
            if not texts:
                raise Differs(entry.lineno, "%s has no alias: its first is the label" % what)
            if len(texts) > MAX_ALIASES:
                raise Differs(entry.lineno, "%s has %d aliases: the catalogue holds at most %d"
                              % (what, len(texts), MAX_ALIASES))
            mysql = _literal(mysql, None if isinstance(mysql, ast.Constant) and mysql.value is None else str,
                             what + "['mysql']")
            rows.append("    {{%s}, %s},  // %d" % (", ".join(map(cxx_text, texts)),
                                                  "None" if mysql is None else cxx_text(mysql), entry.lineno))
        return rows + ["};"]
    if shape == "names":
        if not isinstance(node, ast.Dict):
            raise Differs(node.lineno, "%s is %s where its step builds a dict" % (name, _kind_of(node)))
        rows = ["constexpr TextPair %s[] = {" % name]
        for k, v in zip(node.keys, node.values):
            if k is None:
                raise Differs(v.lineno, "%s unpacks a dict (**) where its step builds texts" % name)
            key = _literal(k, str, "a key of %s" % name)
            rows.append("    {%s, %s}," % (cxx_text(key), cxx_text(_literal(v, str, "%s[%r]" % (name, key)))))
        return rows + ["};"]
    if isinstance(shape, dict):
        rows = []
        for (key, inner), value in zip(shape.items(), _keys(node, shape, name)):
            if isinstance(inner, dict):
                rows += _rows(name + "__" + key, inner, value, value.lineno)
            elif inner is None:
                _literal(value, None, "%s[%r]" % (name, key))
            else:
                rows.append(_scalar(name + "__" + key, _literal(value, inner, "%s[%r]" % (name, key))))
        return rows
    raise AssertionError(shape)


def _class_rows(cls, kind):
    body = cls.body
    if not (body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant)
            and isinstance(body[0].value.value, str)):
        raise Differs(cls.lineno, "class %s has no docstring, which its step sets" % cls.name)
    rows = [_scalar(cls.name + "__doc", body[0].value.value)]
    members = [m for m in body[1:] if isinstance(m, ast.Assign)]
    names = [t.id for m in members for t in m.targets]
    if names != MEMBERS[cls.name] or any(len(m.targets) != 1 for m in members):
        raise Differs(cls.lineno, "class %s has the members %s where its step stores %s"
                      % (cls.name, ", ".join(names), ", ".join(MEMBERS[cls.name])))
    for m in members:
        member = cls.name + "__" + m.targets[0].id
        rows.append(_scalar(member, _literal(m.value, kind, member)))
    return rows


def _scalar(name, value):
    if isinstance(value, bool):
        return "constexpr bool %s = %s;" % (name, "true" if value else "false")
    if isinstance(value, int):
        return "constexpr long %s = %d;" % (name, value)
    # A text as the literal itself: the Text a step makes of it is then
    # made where it is used, as from a literal written there (a Text object
    # would be copied from memory, and the compiler folds fewer of its
    # uses), and the characters are merged with equal literals.
    if value is None:
        return "constexpr NoneType %s = None;" % name
    return "inline constexpr auto& %s = %s;" % (name, cxx_text(value))


MAX_ALIASES = 9  # Encoding's aliases (text.hpp)


def cxx_text(s):
    """s as a C++ literal of its UTF-8: a raw literal where that reads as the
    text does (a pattern's backslashes), else an escaped one; each line of a
    text of several lines on a line of its own."""
    if "\\" in s and s.isprintable() and s.isascii() and ')"' not in s:
        return 'R"(%s)"' % s
    out, pieces = [], []
    for b in s.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
            pieces.append("".join(out))
            out = []
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    if out or not pieces:
        pieces.append("".join(out))
    return "\n    ".join('"%s"' % p for p in pieces)


def values_of(source):
    """The header's rows, definition by definition: [(line, statement's
    first line of text, rows)]; Refused (Missing, Differs) otherwise."""
    definition_lines.needed_lines(source)  # every definition there, in order; counted as linecache will
    text_lines = source.splitlines()
    found = {}
    for s in ast.parse(source).body:
        if isinstance(s, ast.Assign):
            for target in s.targets:
                if target.id in SHAPES:
                    found.setdefault(target.id, s)
        elif isinstance(s, ast.ClassDef) and s.name in SHAPES:
            found.setdefault(s.name, s)
    out = []
    for name, shape in SHAPES.items():
        s = found[name]
        if isinstance(s, ast.ClassDef):
            rows = _class_rows(s, shape[1])
        else:
            targets = [t.id for t in s.targets]
            if targets != TARGETS.get(name, [name]):
                raise Differs(s.lineno, "the statement binding %s binds %s where its step binds %s"
                              % (name, ", ".join(targets), ", ".join(TARGETS.get(name, [name]))))
            rows = _rows(name, shape, s.value, s.lineno)
        out.append((s.lineno, text_lines[s.lineno - 1], rows))
    return out


# The literals the steps may write themselves: the code's, not the values'
# (a format, a separator, a subscript), each allowed where the text's
# definition of that name holds it too.
CODE_LITERALS = {
    'text("\\\\.{}$")': ("regex_or_extensions", "\\.{}$"),
    'text("|")': ("regex_or_extensions", "|"),
    "integer(0)": ("GUI_ENCODINGS", 0),
}
# A value made in a step from a literal: the call, and the literal it starts
# with (a number, true or false, a text); and the authentication helpers,
# whose arguments are values.
_MADE = re.compile(r"\b(?:integer|boolean|text|compile_text)\(\s*(?:-?\d|true\b|false\b|R?\")[^;]*?\)")
_HELPER = re.compile(r"\b(?:policy_head|plain_policy|gui)\((?:[^()]|\([^()]*\))*?[(,]\s*(?:-?\d|true\b|false\b|R?\")")
_DOC = re.compile(r"\bConstantClass\s+\w+\(\s*\"[^\"]*\"\s*,[^,;]*,\s*R?\"")
_BIND = re.compile(r'\b(?:bind|store|member)\(\s*"(\w+)"')


def check_steps(paths, source, lines):
    """Refuses, naming the file and its line, a literal value written in a
    definition step: each is read from the text, where it is stated once."""
    definitions = {}
    for s in ast.parse(source).body:
        for target in getattr(s, "targets", []):
            definitions[target.id] = s
    for path in paths:
        with open(path, encoding="utf-8") as f:
            code = f.read()
        # Comments out, the lines kept.
        code = re.sub(r"//[^\n]*", "", code)
        for pattern in (_MADE, _HELPER, _DOC):
            for m in pattern.finditer(code):
                literal = m.group(0)
                if literal in CODE_LITERALS:
                    name, value = CODE_LITERALS[literal]
                    if any(isinstance(n, ast.Constant) and n.value == value and type(n.value) is type(value)
                           for n in ast.walk(definitions[name])):
                        continue
                line = code.count("\n", 0, m.start()) + 1
                statement = code[code.rfind("\n", 0, m.start()) + 1:code.find(";", m.end())]
                bound = _BIND.search(statement)
                function = re.findall(r"^(?:bool|Ref) (\w+)\(", code[:m.start()], re.M)
                where = " (in %s)" % function[-1] if function else ""
                if bound:
                    name = bound.group(1)
                    key = next((k for k in lines if k == name or k.endswith("__" + name)), None)
                    if key is not None:
                        where = " in the step of %s (norvane/constants:%d)" % (key, lines[key])
                sys.exit("%s:%d: %s: a literal value written in a definition step%s; the step reads each "
                         "value from the text (definition_values.hpp), where it is stated once"
                         % (path, line, code.splitlines()[line - 1].strip(), where))


def header(values, source_name):
    parts = []
    for line, statement, rows in values:
        # A comment's last backslash would continue it onto the next row.
        parts.append("// %d: %s\n%s" % (line, statement.rstrip().rstrip("\\"), "\n".join(rows)))
    return ("// Generated by tools/definition_values.py from %s: the literal values\n"
            "// of its definitions, each under its line there, for the definition\n"
            "// steps to read. A value is stated in the text only.\n"
            "#pragma once\n\n#include \"text.hpp\"\n\nnamespace nv::value {\n\n"
            "constexpr NoneType None;\n\n%s\n\n}  // namespace nv::value\n"
            % (source_name, "\n\n".join(parts)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("text", help="the module's source text (norvane/constants)")
    parser.add_argument("out", help="the C++ include file to write")
    parser.add_argument("steps", nargs="*", help="the definition steps' sources, which may hold no literal value")
    args = parser.parse_args(argv)
    try:
        source = definition_lines.read_text(args.text)
        try:
            values = values_of(source)
            check_steps(args.steps, source, definition_lines.needed_lines(source))
        except (definition_lines.Missing, definition_lines.Refused) as e:
            sys.exit("%s: %s (the module's C++ takes each definition's values from this text)"
                     % ("%s:%d" % (args.text, e.line) if isinstance(e, definition_lines.Refused) else args.text, e))
    except SystemExit:
        definition_lines.remove(args.out)
        raise
    definition_lines.write_if_changed(args.out, header(values, "norvane/constants"))


if __name__ == "__main__":
    main()
