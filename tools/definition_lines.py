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

    python tools/definition_lines.py norvane/constants OUT.hpp
"""
import argparse
import ast
import sys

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


class Missing(Exception):
    pass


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


def _loop_lines(loop, out, order):
    var = loop.target.id
    out[var] = loop.lineno
    order.append(var)
    for s in loop.body:
        if isinstance(s, ast.If):
            out[var + "__if"] = s.lineno
            for inner in s.body:
                if isinstance(inner, ast.For):
                    _loop_lines(inner, out, order)
        elif isinstance(s, ast.For):
            _loop_lines(s, out, order)
        elif isinstance(s, ast.Assign) and isinstance(s.targets[0], ast.Subscript):
            out[s.targets[0].value.id + "__item"] = s.lineno


def lines_of(source):
    """{key: line, or list of lines} of the text, and the names the module
    binds in the text's order (a loop's variables as its loops come)."""
    out, order = {}, []
    for s in ast.parse(source).body:
        if isinstance(s, ast.Import):
            for alias in s.names:
                out[alias.name] = s.lineno
                order.append(alias.name)
        elif isinstance(s, ast.Assign):
            for target in s.targets:
                if isinstance(target, ast.Name):
                    out[target.id] = s.lineno
                    order.append(target.id)
                    _value_lines(target.id, s.value, out)
        elif isinstance(s, ast.ClassDef):
            out[s.name] = s.lineno
            order.append(s.name)
            for member in s.body:
                if isinstance(member, ast.Assign):
                    for target in member.targets:
                        out[s.name + "__" + target.id] = member.lineno
        elif isinstance(s, ast.For):
            _loop_lines(s, out, order)
    return out, order


def needed_lines(source):
    """The lines the module's C++ needs; Missing names what the text lacks."""
    out, order = lines_of(source)
    missing = [k for k in NEEDED if k not in out]
    if missing:
        raise Missing("no definition of %s" % ", ".join(missing))
    bound = [n for n in order if n in SEQUENCE]
    if bound != SEQUENCE:
        raise Missing("the definitions are not in the module's order: %s" % ", ".join(bound))
    return {k: out[k] for k in NEEDED}


def header(lines, source_name):
    rows = []
    for key, line in lines.items():
        if isinstance(line, list):
            rows.append("inline constexpr std::uint16_t %s[%d] = {%s};" % (key, len(line), ", ".join(map(str, line))))
        else:
            rows.append("inline constexpr int %s = %d;" % (key, line))
    return ("// Generated by tools/definition_lines.py from %s: the line of each\n"
            "// definition in the module's source text, for its traceback entry.\n"
            "#pragma once\n\n#include <cstdint>\n\nnamespace nv::line {\n\n%s\n\n}  // namespace nv::line\n"
            % (source_name, "\n".join(rows)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("text", help="the module's source text (norvane/constants)")
    parser.add_argument("out", help="the C++ include file to write")
    args = parser.parse_args(argv)
    with open(args.text, encoding="utf-8") as f:
        source = f.read()
    try:
        lines = needed_lines(source)
    except (Missing, SyntaxError) as e:
        sys.exit("%s: %s (the module's C++ takes each definition's line from this text)" % (args.text, e))
    text = header(lines, "norvane/constants")
    try:
        with open(args.out, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: nothing that includes it is rebuilt
    except OSError:
        pass
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
