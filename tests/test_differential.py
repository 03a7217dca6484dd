"""The module against its source text norvane/constants run as a plain module.

Both are imported in fresh processes, and everything a consumer can see is
compared: the names in order, every value and its kind, and the graph of
objects the module shares among its own objects. Then a table of hostile
rebindings, made by code that runs during the import, is run against both:
the plain module says what must happen (the exception, the traceback
entries, the tables left behind, the calls of re.compile).
"""
import os
import sys
import textwrap

import pytest
from childlib import plain_package
from test_lifecycle import COLLIDER
from test_values import SEQUENCE

BASELINE = plain_package()
PLAIN_FILE = os.path.join(BASELINE, "norvane", "constants.py")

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
        if v is ORIGINAL_GETLOGGER("norvane"):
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

import logging
ORIGINAL_GETLOGGER = logging.getLogger
LOG = []  # what the rows' hostile objects saw, in order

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
__import__("logging").getLogger = ORIGINAL_GETLOGGER
ns = vars(m)
names = [k for k in ns if isinstance(k, str)]
try:
    promises = promised(ns)
except Exception as e:
    promises = type(e).__name__
print(json.dumps({
    "file": m.__file__, "error": error, "calls": CALLS, "log": LOG,
    "names": names[names.index("__builtins__") + 1:],
    "builtins": ns["__builtins__"] in (builtins, vars(builtins)),
    "doc": m.__doc__,
    "values": describe(ns, SEQUENCE + ["__test__"]),
    "promised": promises,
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


# Rows: what code run during the import does to the namespace. Most act at
# the first read of a name after its binding (at_first_read), so that the
# step reading it back meets the hostile object.
HOSTILE = """
NS = lambda: sys.modules["norvane.constants"].__dict__

class Grows(str):
    # formatted: appends to EXTENSIONS once, while it is being walked
    def __format__(self, spec):
        if len(NS()["EXTENSIONS"]) < 8:
            NS()["EXTENSIONS"].append("yaml")
        return str.__format__(self, spec)

class Shrinks(str):
    # formatted: drops EXTENSIONS' last element, while it is being walked
    def __format__(self, spec):
        NS()["EXTENSIONS"].pop()
        return str.__format__(self, spec)

class Failing:
    # iterable whose iterator raises after one element
    def __iter__(self):
        yield "a"
        raise ValueError("no more")

class NoTruth:
    def __bool__(self):
        raise ValueError("no truth")

class RaisingKey(str):
    # a key equal in hash to "mysql" whose comparison raises once armed
    armed = False
    def __hash__(self):
        return hash("mysql")
    def __eq__(self, other):
        if RaisingKey.armed:
            raise ValueError("no comparison")
        return str.__eq__(self, other)

def armed(entries):
    RaisingKey.armed = True
    return entries

class Entry(dict):
    # an entry that logs every item read and answers it its own way
    def __getitem__(self, key):
        LOG.append(["get", key])
        value = dict.__getitem__(self, key)
        return value + ["extra"] if key == "aliases" else value

class Table(dict):
    def __setitem__(self, key, value):
        LOG.append(["set", key, value])
        dict.__setitem__(self, key.upper(), value)

class Dropping(str):
    # hashed when stored: drops the last alias of its own list, once
    def __hash__(self):
        if not LOG:
            LOG.append("dropped")
            NS()["PY_ENCODINGS"][0]["aliases"].pop()
        return str.__hash__(self)

class GrowingEntry(dict):
    # read for its aliases: adds (or drops) an entry of the catalogue once
    def __getitem__(self, key):
        if key == "aliases" and not LOG:
            LOG.append("changed")
            cat = NS()["PY_ENCODINGS"]
            cat.append({"aliases": ["late"], "mysql": "l"}) if self.grow else cat.pop()
        return dict.__getitem__(self, key)

class Recorder:
    # stands in for re: logs each attribute read
    def __getattr__(self, name):
        LOG.append(name)
        return getattr(__import__("re"), name)

def entry(cls, aliases, mysql, **attrs):
    e = cls()
    dict.__setitem__(e, "aliases", aliases)
    dict.__setitem__(e, "mysql", mysql)
    e.__dict__.update(attrs)
    return e

def rebind(name, value):
    at_first_read(name, lambda ns: ns.__setitem__(name, value() if callable(value) else value))

class OwnIter(list):
    # iterated, it yields other items than it holds, as a for loop sees them
    def __iter__(self):
        LOG.append(["iter", type(self).__name__])
        return iter(self.yielded)

class OwnIterTuple(tuple):
    __iter__ = OwnIter.__iter__

class OwnItems(list):
    # sized and indexed its own way; list's own iterator ignores both
    def __len__(self):
        LOG.append("len")
        return 1
    def __getitem__(self, i):
        LOG.append(["item", i])
        v = list.__getitem__(self, i)
        return v + "!" if isinstance(v, str) else v

def seq(cls, held, yielded=None):
    s = cls(held)
    s.yielded = yielded
    return s

class LeavesCatalogue(str):
    # a key of "mysql"'s hash in an entry: compared at the entry's lookup of
    # "mysql", it removes that entry from the catalogue (its last holder)
    armed = False
    def __hash__(self):
        return hash("mysql")
    def __eq__(self, other):
        if LeavesCatalogue.armed:
            LeavesCatalogue.armed = False
            cat = NS()["PY_ENCODINGS"]
            for i in range(len(cat)):
                if any(k is self for k in cat[i]):  # no name here holds the entry
                    LOG.append(["left", i])
                    del cat[i]
                    # new dicts of its size, kept: whatever memory the
                    # entry had, if it was freed, now holds other keys
                    REUSED.extend({"k%d" % n: n for n in range(3)} for _ in range(8))
                    break
        return False

REUSED = []

def leaving(entries):
    LeavesCatalogue.armed = True
    return entries

class RaisesOnLookup:
    # a key of a name's hash, put in the namespace before the name is bound,
    # so that every lookup of the name compares with it first; armed, its
    # comparison raises once
    armed = False
    def __init__(self, target):
        self.target = target
    def __hash__(self):
        return hash(self.target)
    def __eq__(self, other):
        if RaisesOnLookup.armed:
            RaisesOnLookup.armed = False
            raise ValueError("no lookup")
        return False

def lookup_raises(name):
    # At getLogger the key goes in after at_first_read's (which arms it at
    # the first read of the name after its binding), ahead of the name's own.
    at_first_read(name, lambda ns: setattr(RaisesOnLookup, "armed", True))
    first = logging.getLogger
    def getLogger(*args):
        logging.getLogger = first
        got = first(*args)
        NS()[RaisesOnLookup(name)] = None
        return got
    logging.getLogger = getLogger
"""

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
    return {label: [outcome(fresh, plain, HOSTILE + setup) for plain in (False, True)]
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
        assert ext[key] == plain[key], key
    if plain["error"] is None:
        assert ext["error"] is None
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
IN_THE_HEAP = """
import gc

def encoding_steps_running():
    m = sys.modules.get("norvane.constants")
    ns = vars(m) if m is not None else {}
    return "RESERVED_URL_PARAMS" in ns and "MYSQL_ENCODINGS" not in ns

def unfilled(o):
    # a list with empty slots: its traversal visits fewer items than it holds
    return type(o) is list and len(gc.get_referents(o)) < len(o)

def on_collection(act):
    # As near to every allocation of a tracked object as a collection can
    # come: threshold 1, and the free lists of lists and dicts kept empty
    # (an object they hand out runs no collection).
    kept = []
    def drain(n):
        kept.append([[] for _ in range(n)])
        kept.append([{} for _ in range(n)])
    def hook(phase, info):
        if encoding_steps_running():
            if phase == "start":
                act()
            else:
                drain(4)
    drain(100)
    gc.callbacks.append(hook)
    gc.set_threshold(1)

def iterate_every_list():
    for o in gc.get_objects():
        if type(o) is list:
            for _ in o:
                pass

class ClearsUnfilled(dict):
    # read for its items: empties every list of the heap with empty slots
    def __getitem__(self, key):
        if not LOG:
            found = [o for o in gc.get_objects() if unfilled(o)]
            LOG.append(["unfilled", len(found)])
            for o in found:
                o.clear()
        return dict.__getitem__(self, key)

def drop_shared_mysql_names():
    # Every holder of the str of a MySQL name that later entries share drops
    # it for an equal copy: the finished entries' "mysql" and "aliases", and
    # the host's codec alias table. Whatever reuses that str later must hold
    # its own reference to it.
    names = ["".join(["uj", "is"]), "".join(["sj", "is"])]  # no constant holds the strs
    for o in gc.get_objects():
        if type(o) is dict and set(o) == {"aliases", "mysql"} and o["mysql"] in names:
            name = o["mysql"]
            # (not logged: from 3.12 the collector runs only at the eval
            # loop's checks, so it meets the module's steps at other points)
            o["mysql"] = "".join(name)
            aliases = o["aliases"]
            for i, a in enumerate(aliases):
                if a == name:
                    aliases[i] = "".join(name)
            import encodings.aliases
            table = encodings.aliases.aliases
            if name in table:
                table["".join(name)] = table.pop(name)
"""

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
    ext, plain = [outcome(fresh, p, HOSTILE + IN_THE_HEAP + setup) for p in (False, True)]
    # The identities among the strs are what the copies change, at points
    # where each module meets the collector.
    same_outcome(ext, plain, keys=("names", "values", "log", "calls", "registered")
                 + (() if "drops" in label else ("promised",)))


# Where the module deliberately does what the plain module does not; each
# row pins the module's outcome (and that the plain module's differs), so
# that nobody 'fixes' it toward the plain module.
DURING_IMPORT = """
def importing():
    m = sys.modules.get("norvane.constants")
    return m is not None and "__test__" not in vars(m)
"""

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
     and ["regex_good_name", ["pattern", "^served$", 32, 0, True]] in r["values"]),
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
    ext, plain = [outcome(fresh, p, HOSTILE + DURING_IMPORT + setup) for p in (False, True)]
    assert "crashed" not in ext and "crashed" not in plain, [ext, plain]
    assert holds(ext), ext
    assert not holds(plain), plain
