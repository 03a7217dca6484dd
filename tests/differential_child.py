"""What the children of test_differential.py run, the module's and the
plain module's alike: the description of a namespace, the hostile objects
the rows bind during the import, the code that searches the heap for the
objects the import is making, and the report of one import. A child
imports it whole (from differential_child import *), binds re.compile to
counting_compile, runs its row's few lines, which name these helpers, and
calls report().

Like childlib, it imports nothing of pytest and never the module.
"""
import builtins
import gc
import json
import logging
import re
import sys
import threading
import types

from childlib import SEQUENCE, at_first_read, entries

# What the host's compiler adds to a class body of its own (3.13), beside
# the namespace the module's classes are described to have.
COMPILER_ADDED = {"__firstlineno__", "__static_attributes__"}
SINGLETONS = (None, True, False)


def describe(ns, names):
    # {name: description}. Every object that is not a str or a singleton is
    # described at its first visit; a later visit of the same object refers
    # to where that was (NAME[i]['key'].attr), so the graph of shared
    # objects is part of the description, and a value changed in one name
    # changes that name's description alone. strs are described by value:
    # which of them the host shares is its interning.
    seen = {}

    def shape(v, at):
        if not isinstance(v, str) and not any(v is s for s in SINGLETONS):
            if id(v) in seen:
                # An int's value too: a failure then shows it.
                return ["same", seen[id(v)]] + ([v] if type(v) is int else [])
            seen[id(v)] = at
            keep.append(v)
        if isinstance(v, types.ModuleType):
            return ["module", v.__name__, v is sys.modules.get(v.__name__)]
        if isinstance(v, re.Pattern):
            return ["pattern", v.pattern, v.flags, v.groups, v.groupindex == {}]
        if isinstance(v, type):
            return ["class", type(v).__name__, v.__name__, v.__qualname__, v.__module__,
                    [b.__name__ for b in v.__bases__],
                    [[k, shape(as_docstring(x), at + "." + k) if k == "__doc__"
                      else shape(x, at + "." + k) if not k.startswith("__") or k == "__module__" else None]
                     for k, x in vars(v).items() if k not in COMPILER_ADDED]]
        if isinstance(v, dict):
            # A key's repr only if it is a plain str: a hostile key's could run code.
            return ["dict", type(v).__name__, [[shape(k, "%s key %d" % (at, i)), shape(
                x, "%s[%r]" % (at, k) if type(k) is str else "%s value %d" % (at, i))]
                for i, (k, x) in enumerate(v.items())]]
        if isinstance(v, (list, tuple)):
            return [type(v).__name__, [shape(x, "%s[%d]" % (at, i)) for i, x in enumerate(v)]]
        if isinstance(v, (bool, int, str)) or v is None:
            return [type(v).__name__, v]
        if isinstance(v, type(threading.RLock())):
            return ["rlock"]
        if v is ORIGINAL_GETLOGGER("norvane"):
            return ["logger", v.name]
        return ["other", type(v).__name__]
    keep = []  # alive until the end, so that no id is reused
    return {k: shape(ns[k], k) for k in names if k in ns}


def as_docstring(doc):
    # What the host's compiler makes of the text as a class's docstring:
    # 3.13 strips the lines' common indentation, so the plain module's
    # docstrings are what the module's would be after that step (the raw
    # texts are checked by the value tests).
    made = {}
    exec("class C:\n    " + repr(doc) + "\n", made)
    return made["C"].__doc__


ORIGINAL_GETLOGGER = logging.getLogger
LOG = []  # what the rows' hostile objects saw, in order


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
    table = ns.get("MYSQL_ENCODINGS", {})
    return {
        "gui labels are first aliases": holds(lambda: all(
            g["label"] is e["aliases"][0] for g, e in zip(ns["GUI_ENCODINGS"], cat))),
        "MySQL keys are the aliases": holds(lambda: all(
            k is a for k, a in zip(table, [a for e in mysql_entries for a in e["aliases"]]))),
        "MySQL values are the entries' names": holds(lambda: all(
            table[a] is e["mysql"] for e in mysql_entries for a in e["aliases"])),
        "alias is the last alias": holds(lambda: ns["alias"] is mysql_entries[-1]["aliases"][-1]),
        "extension patterns share their text": holds(
            lambda: ns["regex_extension"].pattern is ns["regex_or_extensions"]
            is ns["regex_extension_case_insensitive"].pattern),
        "good name pattern shares its text": holds(
            lambda: ns["regex_good_name"].pattern is ns["regex_good_name_str"]),
    }


# Every call of re.compile, by its arguments' kinds: the child binds
# re.compile to counting_compile first.
CALLS = []
real_compile = re.compile


def counting_compile(*args, **kwargs):
    CALLS.append([[type(a).__name__ for a in args], sorted(kwargs)])
    return real_compile(*args, **kwargs)


# The objects the rows bind to the module's names during the import (at the
# first read of a name after its binding, through rebind), and what they
# saw, in LOG.
def NS():
    return sys.modules["norvane.constants"].__dict__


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


# Code that reaches the objects the import is making without being handed
# any (collector callbacks, entries that search the heap), acting only while
# the encoding steps run.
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


# Whether the module's import is running (the deliberate differences' rows).
def importing():
    m = sys.modules.get("norvane.constants")
    return m is not None and "__test__" not in vars(m)


def report(plain_file):
    """Imports the module (the plain module, with its directory first on
    sys.path) and prints what a consumer can see of it, and of the import's
    failure, as JSON."""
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
        # The module's entries in both forms (the plain module's frames as
        # the module's entry and its generator); frames of the child's own
        # code, its script and these helpers, kept by function name.
        error = [type(e).__name__, str(e), entries(e.__traceback__, plain_file, own=("<string>", __file__))]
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
