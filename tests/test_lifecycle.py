"""Import lifecycle, each case in a fresh interpreter process."""
import importlib.util
import sys
import textwrap

import pytest

from conftest import STOPPED, assert_stopped_at
from test_values import SEQUENCE

# Prepended to every child: reports an import failure (where it stopped:
# stopped()) and checks completeness.
PRELUDE = STOPPED + f"""
import importlib, json, sys
SEQUENCE = {SEQUENCE!r}

def attempt():
    try:
        import norvane.constants
    except BaseException as e:
        return {{"type": type(e).__name__, "message": str(e),
                "entries": entries(e.__traceback__), "stopped": stopped(e),
                "stale": "norvane.constants" in sys.modules}}
    return None

def complete(m):
    names = list(vars(m))
    return names[names.index("__builtins__"):] == ["__builtins__", *SEQUENCE, "__test__"]
"""

# Makes the module's namespace run code at the first read of a name after
# its binding, through a key whose hash collides with the name's: every
# lookup of the name then compares with it.
COLLIDER = """
import logging
from childlib import Collider, at_first_read
"""


def child(fresh, code, extra="", **kw):
    return fresh.json(PRELUDE + COLLIDER + extra + textwrap.dedent(code), **kw)


def test_reimport_and_reload_define_nothing(fresh):
    r = child(fresh, """
        import norvane.constants as m
        log, lock, snapshot = m.log, m.push_pull_semaphore, dict(vars(m))
        m.EXTENSIONS.append("yaml")
        del sys.modules["norvane.constants"]
        import norvane.constants as again
        same = again is m and again.log is log and again.push_pull_semaphore is lock
        kept = again.EXTENSIONS[-1] == "yaml"
        importlib.reload(m)
        unchanged = all(vars(m)[k] is snapshot[k] for k in SEQUENCE)
        print(json.dumps([same, kept, unchanged, complete(m), sys.modules["norvane.constants"] is m]))
    """)
    assert r == [True, True, True, True, True]


def test_second_module_object_is_refused(fresh):
    r = child(fresh, """
        import importlib.util
        spec = importlib.util.find_spec("norvane.constants")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
            err = None
        except RuntimeError as e:
            err = str(e)
        defined = [k for k in SEQUENCE if k in vars(second)]
        print(json.dumps([first is not second, err, defined, complete(first),
                          sys.modules["norvane.constants"] is first]))
    """)
    assert r == [True, "Module 'constants' has already been imported. Re-initialisation is not supported.",
                 [], True, True]


STILL = ("norvane.constants is still being initialized: it cannot be handed out before its initialization "
         "completes")


@pytest.mark.parametrize("where", ["same thread", "other thread"])
def test_half_built_module_is_never_handed_out(fresh, where):
    # Code the import runs (here a patched re.compile) asks for the module
    # again through its loader, from the importing thread or from another
    # one while the first waits: a plain Python module would give a complete
    # second module, so anything but an error is a failure told as success.
    r = child(fresh, f"""
        import importlib.util, re, threading
        real = re.compile
        seen = {{}}
        def attempt_second():
            spec = importlib.util.find_spec("norvane.constants")
            try:
                m = importlib.util.module_from_spec(spec)
            except ImportError as e:
                seen["create"] = str(e)
            else:
                seen["create"] = None
                seen["missing"] = [k for k in ("EXTENSIONS", "regex_good_name") if k not in vars(m)]
                try:
                    spec.loader.exec_module(m)
                    seen["exec"] = None
                except ImportError as e:
                    seen["exec"] = str(e)
        def compile(*args):
            re.compile = real
            if {where!r} == "same thread":
                attempt_second()
            else:
                t = threading.Thread(target=attempt_second)
                t.start()
                t.join()
            return real(*args)
        re.compile = compile
        import norvane.constants as m
        again = importlib.util.module_from_spec(importlib.util.find_spec("norvane.constants"))
        print(json.dumps([seen, complete(m), again is m]))
    """)
    assert r == [{"create": STILL}, True, True]


@pytest.mark.skipif(sys.implementation.name == "pypy", reason="needs gc.callbacks, which PyPy has not")
def test_failing_module_is_never_handed_out_while_released(fresh):
    # After a failed step the module is still the current one until the
    # failure path has released it, and making the traceback entry allocates
    # (a frame, before 3.12), which can run the collector and with it Python
    # code: a gc callback asking for the module in that window must get the
    # refusal or a new module, never the failing one.
    r = child(fresh, """
        import gc, importlib.util, threading
        spec = importlib.util.find_spec("norvane.constants")
        failing = importlib.util.module_from_spec(spec)
        seen = {"still": 0, "new": 0, "failing": []}
        def hook(phase, info):
            if phase != "start":
                return
            try:
                got = importlib.util.module_from_spec(spec)
            except ImportError as e:
                seen["still"] += str(e) == STILL
            else:
                if got is failing:
                    seen["failing"].append(len(vars(got)))
                else:
                    seen["new"] += 1
        saved = threading.RLock
        def boom():
            # A full collection empties the frame free list (3.8-3.10): the
            # entry's frame is then a new allocation of the collector's.
            gc.collect()
            raise OSError(5, "no lock today")
        threading.RLock = boom
        gc.callbacks.append(hook)
        gc.set_threshold(1)
        try:
            spec.loader.exec_module(failing)
            error = None
        except OSError as e:
            error = [str(e), entries(e.__traceback__), stopped(e)]
        gc.set_threshold(700)
        gc.callbacks.remove(hook)
        threading.RLock = saved
        import norvane.constants as m
        print(json.dumps([error, seen["failing"], seen["still"] > 0, m is not failing and complete(m)]))
    """, extra=f"STILL = {STILL!r}\n")
    error, handed_out, refused_meanwhile, retried = r
    assert error[0] == "[Errno 5] no lock today" and [e[0] for e in error[1]] == ["init norvane.constants"]
    assert_stopped_at(error[2], "push_pull_semaphore")
    assert handed_out == []
    assert refused_meanwhile and retried


CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."

SUBINTERP = """
import _testcapi, os
out = os.path.abspath("subinterp.json")  # the test's own directory
code = '''
import json
try:
    import norvane.constants
    r = "ok"
except ImportError as e:
    r = str(e)
open(%r, "w").write(json.dumps(r))
''' % out
def in_subinterp():
    assert _testcapi.run_in_subinterp(code) == 0
    return json.load(open(out))
"""


# Subinterpreters are made with _testcapi, which not every build ships
# (PyPy's is a stub that compiles a C source it does not ship, and has no
# sub-interpreters).
needs_testcapi = pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None
                                    or sys.implementation.name == "pypy",
                                    reason="needs _testcapi's sub-interpreters, which this interpreter has not")


@needs_testcapi
@pytest.mark.parametrize("main_first_fails", [False, True])
def test_second_interpreter_is_refused(fresh, main_first_fails):
    r = child(fresh, extra=SUBINTERP, code=f"""
        if {main_first_fails}:
            sys.modules["logging"] = None
            failed = attempt()
            failed = [failed["type"], failed["stopped"]]
            del sys.modules["logging"]
        else:
            failed = attempt()
        print(json.dumps([failed, in_subinterp(), attempt()]))
    """)
    if main_first_fails:
        assert r[0][0] == "ModuleNotFoundError"
        assert_stopped_at(r[0][1], "logging")
        r[0] = "failed"
    assert r == ["failed" if main_first_fails else None, CHANGE, None]


@needs_testcapi
def test_subinterpreter_first_owns_the_process(fresh):
    r = child(fresh, extra=SUBINTERP, code="""
        sub = in_subinterp()
        print(json.dumps([sub, attempt()]))
    """)
    assert r[0] == "ok"
    assert r[1]["type"] == "ImportError" and r[1]["message"] == CHANGE and r[1]["entries"] == []


# cause, cure, the exception, its message, and the step it stops at (named
# by the first name it binds). Every child has imported logging (COLLIDER),
# and with it re and threading, as a server has them.
FAILURES = {
    "logging": ('sys.modules["logging"] = None', 'del sys.modules["logging"]',
                "ModuleNotFoundError", "import of logging halted; None in sys.modules", "logging"),
    "re": ('import logging; saved = sys.modules["re"]; sys.modules["re"] = None',
           'sys.modules["re"] = saved', "ModuleNotFoundError", "import of re halted; None in sys.modules", "re"),
    "threading": ('import logging; saved = sys.modules["threading"]; sys.modules["threading"] = None',
                  'sys.modules["threading"] = saved', "ModuleNotFoundError",
                  "import of threading halted; None in sys.modules", "threading"),
    "getLogger": ('import logging; saved = logging.getLogger\n'
                  'def boom(*args): raise OSError(6, "no logger")\n'
                  'logging.getLogger = boom',
                  'logging.getLogger = saved', "OSError", "[Errno 6] no logger", "log"),
    # The table the MySQL loop fills, rebound at the loop's first read of it.
    "MySQL loop": ('at_first_read("MYSQL_ENCODINGS", lambda ns: ns.__setitem__("MYSQL_ENCODINGS", ()))',
                   'pass', "TypeError", "'tuple' object does not support item assignment", "enc"),
    "IGNORECASE": ('import re; saved = re.IGNORECASE; del re.IGNORECASE',
                   're.IGNORECASE = saved', "AttributeError", "module 're' has no attribute 'IGNORECASE'",
                   "regex_extension_case_insensitive"),
    # The third compile: regex_version's, a step after both extension patterns.
    "re.compile": ('import re; saved = re.compile; calls = []\n'
                   'def boom(*args):\n'
                   '    calls.append(args)\n'
                   '    if len(calls) == 3: raise ValueError("no compile")\n'
                   '    return saved(*args)\n'
                   're.compile = boom',
                   're.compile = saved', "ValueError", "no compile", "regex_version"),
    "RLock": ('import threading; saved = threading.RLock\n'
              'def boom(): raise OSError(5, "no lock today")\n'
              'threading.RLock = boom',
              'threading.RLock = saved', "OSError", "[Errno 5] no lock today", "push_pull_semaphore"),
}


@pytest.fixture(scope="module")
def failure_lines(tmp_path_factory):
    from conftest import Fresh

    fresh = Fresh(str(tmp_path_factory.mktemp("failures")))
    results = {}
    for where, (cause, cure, _, _, _) in FAILURES.items():
        results[where] = child(fresh, cause + "\n" + f"""
first = attempt()
{cure}
second = attempt()
import norvane.constants as m
print(json.dumps([first, second, complete(m), len(m.MYSQL_ENCODINGS)]))
""")
    return results


@pytest.mark.parametrize("where", list(FAILURES))
def test_failure_reports_and_recovers(failure_lines, where):
    first, second, is_complete, mysql = failure_lines[where]
    _, _, kind, message, step = FAILURES[where]
    assert first["type"] == kind and first["message"] == message
    assert len(first["entries"]) == 1
    # (entries() keeps the frames of "norvane/constants" alone)
    name, line = first["entries"][0]
    assert name == "init norvane.constants" and line > 1
    assert_stopped_at(first["stopped"], step)
    assert not first["stale"]
    assert second is None and is_complete and mysql == 114


# The rows whose steps the frame's own source defines, in the sequence's
# order; the others name lines of their subsystems' sources.
FRAME_STEPS = ["logging", "re", "threading", "getLogger", "RLock"]


def test_failure_lines_increase(failure_lines):
    lines = [failure_lines[w][0]["entries"][0][1] for w in FRAME_STEPS]
    assert lines == sorted(set(lines))


def test_generator_failure_adds_inner_entry(fresh):
    r = child(fresh, """
        class Bad:
            def __format__(self, spec):
                raise ValueError("no format")
        at_first_read("EXTENSIONS", lambda ns: ns["EXTENSIONS"].append(Bad()))
        first = attempt()
        tb = first["entries"]
        second = attempt()
        print(json.dumps([first["type"], first["message"], [e[0] for e in tb], tb[0][1] == tb[1][1],
                          first["stale"], second, first["stopped"]]))
    """)
    assert r[:-1] == ["ValueError", "no format", ["init norvane.constants", "genexpr"], True, False, None]
    assert_stopped_at(r[-1], "regex_or_extensions")


def test_missing_name_is_name_error(fresh):
    r = child(fresh, """
        at_first_read("EXTENSIONS", lambda ns: ns.pop("EXTENSIONS"))
        first = attempt()
        print(json.dumps([first["type"], first["message"], [e[0] for e in first["entries"]], first["stopped"]]))
    """)
    assert r[:-1] == ["NameError", "name 'EXTENSIONS' is not defined", ["init norvane.constants", "genexpr"]]
    assert_stopped_at(r[-1], "regex_or_extensions")


def test_names_are_read_at_the_moment_of_use(fresh):
    r = child(fresh, r"""
        import builtins
        def rebind(ns):
            ns["EXTENSIONS"] = ["b", "a"]
        at_first_read("EXTENSIONS", rebind)
        import norvane.constants as m
        print(json.dumps([m.regex_or_extensions, m.regex_extension.pattern, m.EXTENSIONS]))
    """)
    assert r == [r"\.b$|\.a$", r"\.b$|\.a$", ["b", "a"]]


def test_builtins_are_the_fallback(fresh):
    r = child(fresh, """
        import builtins
        def drop(ns):
            del ns["regex_good_name_str"]
            builtins.regex_good_name_str = "^fallback$"
        at_first_read("regex_good_name_str", drop)
        import norvane.constants as m
        print(json.dumps([m.regex_good_name.pattern, "regex_good_name_str" in vars(m)]))
    """)
    assert r == ["^fallback$", False]


def test_own_registration_is_undone_on_failure(fresh):
    r = child(fresh, """
        import importlib.util, threading
        spec = importlib.util.find_spec("norvane.constants")
        saved = threading.RLock
        threading.RLock = None  # calling it fails
        where = []
        m = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(m)
        except TypeError as e:
            where.append(stopped(e))
        undone = "norvane.constants" not in sys.modules
        # An entry of someone else's is left as it is.
        sentinel = object()
        sys.modules["norvane.constants"] = sentinel
        m = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(m)
        except TypeError as e:
            where.append(stopped(e))
        left = sys.modules["norvane.constants"] is sentinel
        del sys.modules["norvane.constants"]
        threading.RLock = saved
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        print(json.dumps([undone, left, sys.modules["norvane.constants"] is m, complete(m), where]))
    """)
    assert r[:-1] == [True, True, True, True]
    assert len(r[-1]) == 2
    for where in r[-1]:
        assert_stopped_at(where, "push_pull_semaphore")


# What code run during the import (here at getLogger) leaves in the module
# table: a failed execution registers nothing (the complete module alone is
# registered) and never touches an entry someone else put there.
FOREIGN = [
    ("foreign object", 'sys.modules["norvane.constants"] = FOREIGN', "foreign"),
    ("None", 'sys.modules["norvane.constants"] = None', "None"),
    ("another module", 'sys.modules["norvane.constants"] = logging', "logging"),
    ("removed", 'sys.modules.pop("norvane.constants", None)', "absent"),
    ("left alone", "pass", "absent"),
]


@pytest.mark.parametrize("label, action, left", FOREIGN, ids=[f[0] for f in FOREIGN])
def test_failure_removes_only_its_own_entry(fresh, label, action, left):
    r = child(fresh, f"""
        import importlib.util, logging, threading
        FOREIGN = object()
        real_getLogger, saved = logging.getLogger, threading.RLock
        def getLogger(*args):
            logging.getLogger = real_getLogger
            {action}
            return real_getLogger(*args)
        def boom():
            raise OSError(5, "no lock today")
        logging.getLogger, threading.RLock = getLogger, boom
        spec = importlib.util.find_spec("norvane.constants")
        m = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(m)
            error = None
        except OSError as e:
            error = [str(e), stopped(e)]
        held = sys.modules.get("norvane.constants", "absent")
        left = {{FOREIGN: "foreign", None: "None", logging: "logging", m: "ours", "absent": "absent"}}.get(held, repr(held))
        sys.modules.pop("norvane.constants", None)
        threading.RLock = saved
        import norvane.constants as again
        print(json.dumps([error, left, complete(again)]))
    """)
    assert r[0][0] == "[Errno 5] no lock today"
    assert_stopped_at(r[0][1], "push_pull_semaphore")
    assert r[1:] == [left, True]


def test_spec_attributes_on_creation(fresh):
    r = child(fresh, """
        import norvane.constants as m
        print(json.dumps([m.__file__ == m.__spec__.origin, "__path__" in vars(m),
                          m.__loader__ is m.__spec__.loader, m.__package__, m.__name__]))
    """)
    assert r == [True, False, True, "norvane", "norvane.constants"]


@pytest.mark.parametrize("how", ["completes", "fails", "comparison raises"])
def test_module_table_key_asking_while_registering(fresh, how):
    # A module-table key that is a str equal to "norvane.constants" and
    # whose comparison asks for the module, put there during the import:
    # the registration's lookup compares with it while the module is not yet
    # handed out, and must never hand it out then, nor a second one. A
    # failing import registers nothing and so never meets the key. A
    # comparison that raises fails the registration's lookup: the import
    # fails with that exception, at the registration, and the foreign entry
    # stays as it was.
    r = child(fresh, f"""
        import importlib.util, logging, threading
        spec = importlib.util.find_spec("norvane.constants")
        seen = {{"asked": 0, "handed": [], "refused": [], "new": 0}}
        FOREIGN = object()
        class Key(str):
            armed = raising = False
            def __hash__(self):
                return str.__hash__(self)
            def __eq__(self, other):
                if Key.raising:
                    Key.raising = False
                    raise ValueError("no comparison")
                if Key.armed:
                    Key.armed = False
                    seen["asked"] += 1
                    try:
                        got = importlib.util.module_from_spec(spec)
                    except ImportError as e:
                        seen["refused"].append(str(e))
                    else:
                        if got is loading:
                            seen["handed"].append(len(vars(got)))
                        else:
                            seen["new"] += 1
                    Key.armed = True
                return str.__eq__(self, other)
            __ne__ = object.__ne__
        real_getLogger, saved = logging.getLogger, threading.RLock
        def getLogger(*args):
            logging.getLogger = real_getLogger
            sys.modules[Key("norvane.constants")] = FOREIGN
            if {how!r} == "comparison raises":
                Key.raising = True
            else:
                Key.armed = True
            return real_getLogger(*args)
        def boom():
            raise OSError(5, "no lock today")
        logging.getLogger = getLogger
        if {how!r} == "fails":
            threading.RLock = boom
        loading = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(loading)
            error = None
        except (OSError, ValueError) as e:
            error = [type(e).__name__, str(e), [e[0] for e in entries(e.__traceback__)], stopped(e)]
        Key.armed = Key.raising = False
        left = [[type(k).__name__, sys.modules[k] is FOREIGN] for k in sys.modules if k == "norvane.constants"]
        threading.RLock = saved
        print(json.dumps([error, seen, left, complete(loading)]))
    """)
    error, seen, left, completed = r
    assert seen["handed"] == [] and seen["new"] == 0, r
    assert left == [["Key", True]], r  # the foreign entry, left as it was
    if how == "fails":
        assert error[:3] == ["OSError", "[Errno 5] no lock today", ["init norvane.constants"]] and not completed, r
        assert_stopped_at(error[3], "push_pull_semaphore")
        assert seen["asked"] == 0, r
    elif how == "comparison raises":
        assert error[:3] == ["ValueError", "no comparison", ["init norvane.constants"]], r
        assert_stopped_at(error[3], None)  # every name bound, __test__ too
        assert seen["asked"] == 0, r
    else:
        assert error is None and completed, r
        assert seen["asked"] > 0 and set(seen["refused"]) == {STILL}, r
