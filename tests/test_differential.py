"""The module against its source text norvane/constants run as a plain module.

Both are imported in fresh processes, and everything a consumer can see is
compared: the names in order, every value and its kind, and the graph of
objects the module shares among its own objects. Then a table of hostile
rebindings, made by code that runs during the import, is run against both:
the plain module says what must happen (the exception, the traceback
entries, the tables left behind, the calls of re.compile). What the
children run is differential_child's; a row is its own few lines.
"""
import os
import sys
import textwrap

import pytest
from childlib import SEQUENCE, plain_package

BASELINE = plain_package()
PLAIN_FILE = os.path.join(BASELINE, "norvane", "constants.py")

# The child: which module it imports, the helpers (differential_child),
# the row's own lines, then the import and the report.
HEAD = """
import sys
if {plain}:
    sys.path.insert(0, {baseline!r})
from differential_child import *
re.compile = counting_compile  # every call of re.compile, by its arguments' kinds
"""


def run(fresh, plain, setup=""):
    code = HEAD.format(plain=plain, baseline=str(BASELINE)) + textwrap.dedent(setup) + f"\nreport({PLAIN_FILE!r})\n"
    # The helpers compiled from their source, as the child's own code is:
    # no cached bytecode read (from 3.14 the strs of a code object loaded
    # from it are immortal).
    env = {"PYTHONDONTWRITEBYTECODE": "1", "PYTHONPYCACHEPREFIX": os.path.join(fresh.cwd, "no-bytecode")}
    r = fresh.json(code, env=env)
    assert r["file"].endswith("constants.py" if plain else ".so"), r["file"]
    return r


def shown(value, limit=160):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


def first_difference(got, want, at):
    """Where two descriptions (differential_child's) first differ, as the
    Python path down to it (NAME[0]['aliases'][2], NAME.ATTR), and both
    parts there: down through lists, tuples, dicts and classes of one
    length."""
    while isinstance(got, list) and isinstance(want, list) and got[:1] == want[:1] and len(got) == len(want):
        where = {"list": 1, "tuple": 1, "dict": 2, "class": 6}.get(got[0])
        if where is None or len(got[where]) != len(want[where]):
            break
        items, others = got[where], want[where]
        if items == others:  # they differ before: a class's name, a dict's type
            break
        i = next(i for i, (g, w) in enumerate(zip(items, others)) if g != w)
        if where == 1:
            at, got, want = "%s[%d]" % (at, i), items[i], others[i]
            continue
        key = items[i][0]
        if key != others[i][0]:  # the keys or attribute names themselves
            return "%s key %d" % (at, i), key, others[i][0]
        if where == 6:
            at += "." + key
        else:
            at += "[%r]" % key[1] if key[0] == "str" else " value %d" % i
        got, want = items[i][1], others[i][1]
    return at, got, want


def differences(got, want):
    """One line per name whose entry differs between two {name: entry}: the
    name with the module's and the plain module's entries (and where a long
    one first differs)."""
    lines = []
    for name in dict.fromkeys([*want, *got]):
        a, b = got.get(name, "(absent)"), want.get(name, "(absent)")
        if a != b:
            line = "%s: module %s, plain module %s" % (name, shown(a), shown(b))
            at, a_, b_ = first_difference(a, b, name)
            if at != name and len(line) > 200:
                line += "\n    first at %s: module %s, plain module %s" % (at, shown(a_), shown(b_))
            lines.append(line)
    return lines


def assert_same(ext, plain, key):
    """ext[key] == plain[key], and where not, a failure that names what
    differs: the values and the promised identities name by name, the names
    by what is missing, extra or moved."""
    got, want = ext[key], plain[key]
    if got == want:
        return
    if isinstance(got, dict) and isinstance(want, dict):
        lines = differences(got, want)
    elif key == "names" and isinstance(got, list) and isinstance(want, list):
        lines = ["only in the module: %s" % [n for n in got if n not in want],
                 "only in the plain module: %s" % [n for n in want if n not in got],
                 "first at a different place: %s" % next(
                     ("position %d, module %r, plain module %r" % (i, g, w)
                      for i, (g, w) in enumerate(zip(got, want)) if g != w), "none")]
    else:
        lines = ["module %s, plain module %s" % (shown(got, 600), shown(want, 600))]
    # The first line, which a summary shows, names what differs.
    first = [line.split(":", 1)[0] for line in lines if not line.startswith(" ")]
    pytest.fail("%s differ from the plain module's: %s\n%s" % (key, ", ".join(first), "\n".join(lines)),
                pytrace=False)


def test_whole_namespace_equals_the_plain_module(fresh):
    ext, plain = run(fresh, False), run(fresh, True)
    assert plain["error"] is None and ext["error"] is None, [ext["error"], plain["error"]]
    assert plain["names"] == [*SEQUENCE, "__test__"]
    assert ext["doc"] == plain["doc"]
    assert ext["builtins"] and plain["builtins"]
    for key in ("names", "values", "promised", "calls"):
        assert_same(ext, plain, key)
    assert all(v is True for v in plain["promised"].values()), plain["promised"]
    assert len(plain["calls"]) == 7


# Rows: what code run during the import does to the namespace. Most act at
# the first read of a name after its binding (rebind, at_first_read), so
# that the step reading it back meets the hostile object; the objects are
# differential_child's.

PERTURBATIONS = [
    # EXTENSIONS, walked by the generator of regex_or_extensions
    ("EXTENSIONS grows while walked", 'rebind("EXTENSIONS", lambda: ["xml", Grows("md")])'),
    ("EXTENSIONS shrinks while walked", 'rebind("EXTENSIONS", lambda: [Shrinks("a"), "b", "c"])'),
    ("EXTENSIONS raises while iterated", 'rebind("EXTENSIONS", Failing)'),
    ("EXTENSIONS a tuple", 'rebind("EXTENSIONS", ("t", "u"))'),
    # PY_ENCODINGS, walked by both derived tables
    ("PY_ENCODINGS a generator", 'rebind("PY_ENCODINGS", lambda: (e for e in [{"aliases": ["g"], "mysql": "m"}]))'),
    ("mysql raises in its truth test",
     'rebind("PY_ENCODINGS", lambda: [{"aliases": ["a"], "mysql": "m"}, {"aliases": ["b"], "mysql": NoTruth()}])'),
    ("mysql empty and None", 'rebind("PY_ENCODINGS", lambda: [{"aliases": ["a"], "mysql": ""}, '
                             '{"aliases": ["b"], "mysql": None}, {"aliases": ["c"], "mysql": 0}, '
                             '{"aliases": ["d"], "mysql": [1]}])'),
    ("entry comparison raises",
     'rebind("PY_ENCODINGS", lambda: armed([{"aliases": ["a"], RaisingKey("x"): 1, "mysql": "m"}]))'),
    # an entry without a key: the subscript's KeyError, its key the argument
    ("entry without mysql", 'rebind("PY_ENCODINGS", lambda: [{"aliases": ["a"]}])'),
    ("entry without aliases", 'rebind("PY_ENCODINGS", lambda: [{"aliases": ["a"], "mysql": "m"}, {"mysql": "n"}])'),
    ("entries are a dict subclass",
     'rebind("PY_ENCODINGS", lambda: [entry(Entry, ["a", "b"], "m"), entry(Entry, ["c"], None)])'),
    ("aliases not a list", 'rebind("PY_ENCODINGS", lambda: [{"aliases": ("t", "u"), "mysql": "m"}, '
                           '{"aliases": "xy", "mysql": "n"}])'),
    ("aliases shrink while stored",
     'rebind("PY_ENCODINGS", lambda: [{"aliases": [Dropping("a"), "b", "c"], "mysql": "m"}])'),
    ("catalogue grows while walked",
     'rebind("PY_ENCODINGS", lambda: [entry(GrowingEntry, ["a"], "m", grow=True), {"aliases": ["b"], "mysql": None}])'),
    ("catalogue shrinks while walked",
     'rebind("PY_ENCODINGS", lambda: [entry(GrowingEntry, ["a"], "m", grow=False), {"aliases": ["b"], "mysql": None}])'),
    # the names the MySQL loop reads back at each store
    ("MYSQL_ENCODINGS a dict subclass", 'rebind("MYSQL_ENCODINGS", Table)'),
    ("MYSQL_ENCODINGS a tuple", 'rebind("MYSQL_ENCODINGS", ())'),
    ("enc rebound", 'rebind("enc", lambda: {"aliases": ["x"], "mysql": "y"})'),
    ("alias rebound", 'rebind("alias", "zzz")'),
    # the pattern texts and re, read back by the compile steps
    ("regex_or_extensions rebound", 'rebind("regex_or_extensions", Grows("^x$"))'),
    ("regex_good_name_str rebound", 'rebind("regex_good_name_str", "^other$")'),
    ("re stands in", 'rebind("re", Recorder)'),
    ("re.compile not callable", 'rebind("re", lambda: type("R", (), {"compile": 1, "IGNORECASE": 2})())'),
    ("re without UNICODE",
     'rebind("re", lambda: type("R", (), {"compile": staticmethod(counting_compile), "IGNORECASE": 2})())'),
    ("regex_or_extensions not a text", 'rebind("regex_or_extensions", 42)'),
    ("regex_good_name_str not a text", 'rebind("regex_good_name_str", 42)'),
    # subclasses of list and tuple: a for loop iterates them through their
    # own __iter__, and an index reads through their own __getitem__
    ("EXTENSIONS a list with its own iterator",
     'rebind("EXTENSIONS", lambda: seq(OwnIter, ["held"], ["yielded", "too"]))'),
    ("EXTENSIONS a list with its own size and items", 'rebind("EXTENSIONS", lambda: seq(OwnItems, ["a", "b"]))'),
    ("EXTENSIONS a tuple with its own iterator",
     'rebind("EXTENSIONS", lambda: seq(OwnIterTuple, ("held",), ["yielded", "too"]))'),
    ("PY_ENCODINGS a list with its own iterator",
     'rebind("PY_ENCODINGS", lambda: seq(OwnIter, [{"aliases": ["held"], "mysql": "h"}], '
     '[{"aliases": ["y", "z"], "mysql": "m"}, {"aliases": ["n"], "mysql": None}]))'),
    ("PY_ENCODINGS a list with its own size and items",
     'rebind("PY_ENCODINGS", lambda: seq(OwnItems, [{"aliases": ["a"], "mysql": "m"}, '
     '{"aliases": ["b"], "mysql": None}]))'),
    ("PY_ENCODINGS a tuple with its own iterator",
     'rebind("PY_ENCODINGS", lambda: seq(OwnIterTuple, ({"aliases": ["held"], "mysql": "h"},), '
     '[{"aliases": ["y"], "mysql": "m"}]))'),
    # aliases read by the GUI step (its first) and walked by the MySQL step
    ("aliases a list with its own iterator",
     'rebind("PY_ENCODINGS", lambda: [{"aliases": seq(OwnIter, ["held", "h2"], ["y", "z"]), "mysql": "m"}])'),
    ("aliases a list with its own size and items",
     'rebind("PY_ENCODINGS", lambda: [{"aliases": seq(OwnItems, ["a", "b"]), "mysql": "m"}])'),
    ("aliases a tuple with its own iterator",
     'rebind("PY_ENCODINGS", lambda: [{"aliases": seq(OwnIterTuple, ("held",), ["y", "z"]), "mysql": "m"}])'),
    # a lookup of a name in the namespace that raises
    ("lookup of regex_good_name_str raises", 'lookup_raises("regex_good_name_str")'),
    # an entry that takes itself out of the catalogue while it is read
    ("entry leaves the catalogue while read",
     'rebind("PY_ENCODINGS", lambda: leaving([{"aliases": ["a"], "mysql": "m"}, '
     '{"aliases": ["b"], LeavesCatalogue("k"): 0, "mysql": "n"}, {"aliases": ["c"], "mysql": "o"}]))'),
]


@pytest.fixture(scope="module")
def perturbed(tmp_path_factory):
    from conftest import Fresh

    fresh = Fresh(str(tmp_path_factory.mktemp("perturbed")))
    return {label: [outcome(fresh, plain, setup) for plain in (False, True)]
            for label, setup in PERTURBATIONS}


def outcome(fresh, plain, setup):
    # A crash of one row is that row's failure, not the whole table's.
    try:
        return run(fresh, plain, setup)
    except AssertionError as e:
        return {"crashed": str(e)[-3000:]}


def statement_of(line, _cache={}):
    """The text's top-level statement holding a line: the plain module's
    unit of a step, whose lines a multi-line statement spreads."""
    import ast

    if not _cache:
        with open(PLAIN_FILE) as f:
            tree = ast.parse(f.read())
        _cache.update({n: i for i, s in enumerate(tree.body) for n in range(s.lineno, s.end_lineno + 1)})
    return _cache[line]


ON_PYPY = sys.implementation.name == "pypy"
# PyPy's C-API emulation (cpyext) iterates a list or tuple subclass itself
# when it hands one to C, and aborts where that disagrees with its size
# (tuple_attach): the calls these rows log are then its, not the module's.
EMULATION_ITERATES = {"EXTENSIONS a tuple with its own iterator", "PY_ENCODINGS a list with its own size and items",
                      "PY_ENCODINGS a tuple with its own iterator", "aliases a tuple with its own iterator"}


@pytest.mark.parametrize("label", [p[0] for p in PERTURBATIONS])
def test_hostile_rebinding_as_the_plain_module(perturbed, label):
    if ON_PYPY and label in EMULATION_ITERATES:
        pytest.skip("PyPy's C-API emulation iterates (and aborts on) list and tuple subclasses handed to C")
    same_outcome(*perturbed[label])


def same_outcome(ext, plain, keys=("names", "values", "log", "calls", "registered", "promised")):
    assert "crashed" not in plain, plain["crashed"]
    assert "crashed" not in ext, ext["crashed"]
    for key in keys:
        assert_same(ext, plain, key)
    if plain["error"] is None:
        assert ext["error"] is None, ext["error"]
        return
    kind, message, plain_entries = plain["error"]
    kind_, message_, ext_entries = ext["error"]
    assert [kind_, message_] == [kind, message]
    # The same entries in the same order, at the same lines: the plain
    # module is the text whose lines the module's entries name.
    assert ext_entries == plain_entries


def test_failing_steps_name_one_line_each(perturbed):
    # Across the rows, one line of the plain module's entry is one line of
    # the module's entries, and two are two; and the rows fail in at least
    # five of the text's top-level statements.
    pairs = set()
    for ext, plain in perturbed.values():
        if "crashed" in ext or "crashed" in plain:
            continue
        if plain["error"] is not None and ext["error"] is not None:
            [plain_line] = [line for name, line in plain["error"][2] if name == "init norvane.constants"]
            [ext_line] = [line for name, line in ext["error"][2] if name == "init norvane.constants"]
            pairs.add((plain_line, ext_line))
    assert len({statement_of(p) for p, _ in pairs}) >= 5
    assert len({p for p, _ in pairs}) == len(pairs) == len({e for _, e in pairs}), sorted(pairs)


# Python code that reaches the objects the import is making without being
# handed any: collector callbacks and entries that search the heap, as leak
# hunters and memory profilers do. Each acts only while the encoding steps
# run (from the binding of RESERVED_URL_PARAMS to that of MYSQL_ENCODINGS),
# which keeps the heap walks few; the plain module says what must happen.

IN_THE_HEAP_ROWS = [
    ("collector callback iterates every list", "on_collection(iterate_every_list)"),
    ("entry clears the lists with empty slots",
     'rebind("PY_ENCODINGS", lambda: [{"aliases": ["a"], "mysql": "m"}, entry(ClearsUnfilled, ["b"], "n"), '
     '{"aliases": ["c"], "mysql": None}])'),
    ("collector callback drops shared MySQL names", "on_collection(drop_shared_mysql_names)"),
]


@pytest.mark.parametrize("label, setup", IN_THE_HEAP_ROWS, ids=[r[0] for r in IN_THE_HEAP_ROWS])
@pytest.mark.skipif(ON_PYPY, reason="needs CPython's collector (gc.callbacks, C containers in gc.get_objects)")
def test_code_in_the_heap_as_the_plain_module(fresh, label, setup):
    ext, plain = [outcome(fresh, p, setup) for p in (False, True)]
    # The identities among the strs are what the copies change, at points
    # where each module meets the collector.
    same_outcome(ext, plain, keys=("names", "values", "log", "calls", "registered")
                 + (() if "drops" in label else ("promised",)))


# Where the module deliberately does what the plain module does not; each
# row pins the module's outcome (and that the plain module's differs), so
# that nobody 'fixes' it toward the plain module.

DELIBERATE = [
    # A name read falls back to an attribute of the builtins module, so a
    # module-level __getattr__ of builtins is honoured (the plain module
    # reads the builtins dict: NameError).
    ("builtins' __getattr__ serves a missing name", """
import builtins
def module_getattr(name):
    if name == "regex_good_name_str":
        LOG.append(["getattr", name])
        return "^served$"
    raise AttributeError(name)
builtins.__getattr__ = module_getattr
at_first_read("regex_good_name_str", lambda ns: ns.pop("regex_good_name_str"))
""", lambda r: r["error"] is None and r["log"] == [["getattr", "regex_good_name_str"]]
     and r["values"]["regex_good_name"] == ["pattern", "^served$", 32, 0, True]),
    # The host modules are imported without builtins.__import__.
    ("a patched __import__ is not called", """
import builtins
real_import = builtins.__import__
def recording_import(name, *args, **kwargs):
    if importing():
        LOG.append(["import", name])
    return real_import(name, *args, **kwargs)
builtins.__import__ = recording_import
""", lambda r: r["error"] is None and r["log"] == []),
    # The classes are made by calling type, not through __build_class__.
    ("a patched __build_class__ is not called", """
import builtins
real_build_class = builtins.__build_class__
def recording_build_class(func, name, *args, **kwargs):
    if importing():
        LOG.append(["class", name])
    return real_build_class(func, name, *args, **kwargs)
builtins.__build_class__ = recording_build_class
""", lambda r: r["error"] is None and r["log"] == []),
    # __builtins__ is the module the import system gives for "builtins".
    ("__builtins__ is the module sys.modules gives", """
import builtins, types
stand_in = types.ModuleType("builtins")
vars(stand_in).update(vars(builtins))
sys.modules["builtins"] = stand_in
at_first_read("EXTENSIONS", lambda ns: LOG.append(ns["__builtins__"] is stand_in))
""", lambda r: r["error"] is None and r["log"] == [True]),
]


@pytest.mark.parametrize("label, setup, holds", DELIBERATE, ids=[d[0] for d in DELIBERATE])
def test_deliberate_differences_from_the_plain_module(fresh, label, setup, holds):
    if ON_PYPY and "__import__" in label:
        pytest.skip("PyPy's emulation of PyImport_ImportModuleLevelObject calls builtins.__import__")
    ext, plain = [outcome(fresh, p, setup) for p in (False, True)]
    assert "crashed" not in ext and "crashed" not in plain, [ext, plain]
    assert holds(ext), ext
    assert not holds(plain), plain
