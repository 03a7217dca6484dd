"""The module against the hand-written plain-Python module of bench/baseline.

Both are imported in fresh processes, and everything a consumer can see is
compared: the names in order, every value and its kind, and the graph of
objects the module shares among its own objects. Then a table of hostile
rebindings, made by code that runs during the import, is run against both:
the plain module says what must happen (the exception, the traceback
entries, the tables left behind, the calls of re.compile).
"""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from test_lifecycle import COLLIDER
from test_values import SEQUENCE

BASELINE = Path(__file__).resolve().parent.parent / "bench" / "baseline"
PLAIN_FILE = str(BASELINE / "norvane" / "constants.py")

# Runs in the child: describes a module namespace as JSON.
DESCRIBE = f"""
import builtins, json, re, sys, threading, types
SEQUENCE = {SEQUENCE!r}
PLAIN_FILE = {PLAIN_FILE!r}
# What the host's compiler adds to a class body of its own (3.13), beside
# the namespace the module's classes are described to have.
COMPILER_ADDED = {{"__firstlineno__", "__static_attributes__"}}
SINGLETONS = (None, True, False)

def describe(ns, names):
    # Every object that is not a str or a singleton gets a number at its
    # first visit; a later visit of the same object refers to that number,
    # so the graph of shared objects is part of the description. strs are
    # described by value: which of them the host shares is its interning.
    seen = {{}}
    def shape(v):
        if not isinstance(v, str) and not any(v is s for s in SINGLETONS):
            if id(v) in seen:
                return ["same", seen[id(v)]]
            seen[id(v)] = len(seen)
            keep.append(v)
        if isinstance(v, types.ModuleType):
            return ["module", v.__name__, v is sys.modules.get(v.__name__)]
        if isinstance(v, re.Pattern):
            return ["pattern", v.pattern, v.flags, v.groups, v.groupindex == {{}}]
        if isinstance(v, type):
            return ["class", type(v).__name__, v.__name__, v.__qualname__, v.__module__,
                    [b.__name__ for b in v.__bases__],
                    [[k, shape(as_docstring(x)) if k == "__doc__"
                      else shape(x) if not k.startswith("__") or k == "__module__" else None]
                     for k, x in vars(v).items() if k not in COMPILER_ADDED]]
        if isinstance(v, dict):
            return ["dict", type(v).__name__, [[shape(k), shape(x)] for k, x in v.items()]]
        if isinstance(v, (list, tuple)):
            return [type(v).__name__, [shape(x) for x in v]]
        if isinstance(v, (bool, int, str)) or v is None:
            return [type(v).__name__, v]
        if isinstance(v, type(threading.RLock())):
            return ["rlock"]
        if v is logging_module().getLogger("norvane"):
            return ["logger", v.name]
        return ["other", type(v).__name__]
    keep = []  # alive until the end, so that no id is reused
    return [[k, shape(ns[k])] for k in names if k in ns]

def as_docstring(doc):
    # What the host's compiler makes of the text as a class's docstring:
    # 3.13 strips the lines' common indentation, so the plain module's
    # docstrings are what the module's would be after that step (the raw
    # texts are checked by the value tests).
    made = {{}}
    exec("class C:\\n    " + repr(doc) + "\\n", made)
    return made["C"].__doc__

def logging_module():
    return sys.modules["logging"]

def promised(ns):
    # The identities among strs that the module's own steps make (a value
    # handed on, never a new str), whatever the host interns.
    def holds(check):
        try:
            return bool(check())
        except Exception as e:
            return type(e).__name__
    cat = ns.get("PY_ENCODINGS", [])
    mysql_entries = [e for e in cat if e["mysql"]]
    table = ns.get("MYSQL_ENCODINGS", {{}})
    return {{
        "gui labels are first aliases": holds(lambda: all(
            g["label"] is e["aliases"][0] for g, e in zip(ns["GUI_ENCODINGS"], cat))),
        "MySQL keys are the aliases": holds(lambda: all(
            k is a for k, a in zip(table, [a for e in mysql_entries for a in e["aliases"]]))),
        "MySQL values are the entries' names": holds(lambda: all(
            table[a] is e["mysql"] for e in mysql_entries for a in e["aliases"])),
        "alias is the last alias": holds(lambda: ns["alias"] is mysql_entries[-1]["aliases"][-1]),
        "extension patterns share their text": holds(lambda: ns["regex_extension"].pattern is
            ns["regex_or_extensions"] is ns["regex_extension_case_insensitive"].pattern),
        "good name pattern shares its text": holds(lambda: ns["regex_good_name"].pattern is
            ns["regex_good_name_str"]),
    }}

def entries(tb):
    # The module's entries in both forms: the plain module's frames map to
    # the module's entry and its generator; a listcomp's frame is the host's
    # (3.12 inlines it) and is left out; frames of the test's own code are
    # kept by function name.
    out = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "norvane/constants":
            out.append([code.co_name, tb.tb_lineno])
        elif code.co_filename == PLAIN_FILE:
            name = {{"<module>": "init norvane.constants", "<genexpr>": "genexpr"}}.get(code.co_name)
            if name is not None:
                out.append([name, tb.tb_lineno])
        elif code.co_filename == "<string>":
            out.append([code.co_name, None])
        tb = tb.tb_next
    return out
"""

# The child's frame: which module it imports, then the row's set-up, then
# the import and the report.
HEAD = """
import sys
if {plain}:
    sys.path.insert(0, {baseline!r})
"""

REPORT = """
del CALLS[:]  # the calls of the import alone
held = {}
real_getLogger = __import__("logging").getLogger
def hold_module(*args):
    held.setdefault("m", sys.modules["norvane.constants"])
    return real_getLogger(*args)
__import__("logging").getLogger = hold_module
try:
    import norvane.constants as m
    error = None
except Exception as e:
    error = [type(e).__name__, str(e), entries(e.__traceback__)]
    m = held["m"]
__import__("logging").getLogger = real_getLogger
ns = vars(m)
names = list(ns)
print(json.dumps({
    "file": m.__file__, "error": error, "calls": CALLS,
    "names": names[names.index("__builtins__") + 1:],
    "builtins": ns["__builtins__"] in (builtins, vars(builtins)),
    "doc": m.__doc__,
    "values": describe(ns, SEQUENCE + ["__test__"]),
    "promised": promised(ns),
    "registered": "norvane.constants" in sys.modules,
}))
"""

# Every call of re.compile, by its arguments' kinds, from every row.
COUNT_CALLS = """
import re
CALLS = []
real_compile = re.compile
def counting_compile(*args, **kwargs):
    CALLS.append([[type(a).__name__ for a in args], sorted(kwargs)])
    return real_compile(*args, **kwargs)
re.compile = counting_compile
"""


def run(fresh, plain, setup=""):
    code = (HEAD.format(plain=plain, baseline=str(BASELINE)) + DESCRIBE + COUNT_CALLS + COLLIDER
            + textwrap.dedent(setup) + REPORT)
    env = {"PYTHONDONTWRITEBYTECODE": "1"}
    r = fresh.json(code, env=env)
    assert r["file"].endswith("constants.py" if plain else ".so"), r["file"]
    return r


def test_whole_namespace_equals_the_plain_module(fresh):
    ext, plain = run(fresh, False), run(fresh, True)
    assert plain["error"] is None and ext["error"] is None
    assert plain["names"] == [*SEQUENCE, "__test__"]
    assert ext["names"] == plain["names"]
    assert ext["doc"] == plain["doc"]
    assert ext["builtins"] and plain["builtins"]
    # Value by value, so that a difference names its attribute.
    for (name, got), (name_, want) in zip(ext["values"], plain["values"]):
        assert name == name_ and got == want, name
    assert ext["values"] == plain["values"]
    assert all(v is True for v in plain["promised"].values()), plain["promised"]
    assert ext["promised"] == plain["promised"]
    assert ext["calls"] == plain["calls"]
    assert len(plain["calls"]) == 7
