"""The import lifecycle's children: python -m child_lifecycle CASE [ARG...],
each case in a fresh interpreter, its report printed as JSON.

logging is imported first, and with it re and threading, as a server has
them.
"""
import importlib
import importlib.util
import json
import logging
import os
import sys
import threading

from child_subinterp import in_sub
from childlib import (SEQUENCE, at_first_read, complete, entries, failing_rlock, main,  # noqa: F401
                      stopped)

STILL = ("norvane.constants is still being initialized: it cannot be handed out before its initialization "
         "completes")


def attempt():
    """An import by statement: None, or how it failed (where it stopped: stopped())."""
    try:
        import norvane.constants  # noqa: F401
    except BaseException as e:
        return {"type": type(e).__name__, "message": str(e),
                "entries": entries(e.__traceback__), "stopped": stopped(e),
                "stale": "norvane.constants" in sys.modules}
    return None


def reimport_and_reload():
    import norvane.constants as m
    log, lock, snapshot = m.log, m.push_pull_semaphore, dict(vars(m))
    m.EXTENSIONS.append("yaml")
    del sys.modules["norvane.constants"]
    import norvane.constants as again
    same = again is m and again.log is log and again.push_pull_semaphore is lock
    kept = again.EXTENSIONS[-1] == "yaml"
    importlib.reload(m)
    unchanged = all(vars(m)[k] is snapshot[k] for k in SEQUENCE)
    return [same, kept, unchanged, complete(m), sys.modules["norvane.constants"] is m]


def second_module_object():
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
    return [first is not second, err, defined, complete(first), sys.modules["norvane.constants"] is first]


def half_built(where):
    # Code the import runs (a patched re.compile) asks for the module again
    # through its loader, from the importing thread or from another one.
    import re
    real = re.compile
    seen = {}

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
        if where == "same thread":
            attempt_second()
        else:
            t = threading.Thread(target=attempt_second)
            t.start()
            t.join()
        return real(*args)
    re.compile = compile
    import norvane.constants as m
    again = importlib.util.module_from_spec(importlib.util.find_spec("norvane.constants"))
    return [seen, complete(m), again is m]


def failing_while_released():
    # A gc callback asks for the module while the failure path releases it.
    import gc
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

    # A full collection empties the frame free list (3.8-3.10): the entry's
    # frame is then a new allocation of the collector's.
    with failing_rlock(before=gc.collect):
        gc.callbacks.append(hook)
        gc.set_threshold(1)
        try:
            spec.loader.exec_module(failing)
            error = None
        except OSError as e:
            error = [str(e), entries(e.__traceback__), stopped(e)]
        gc.set_threshold(700)
        gc.callbacks.remove(hook)
    import norvane.constants as m
    return [error, seen["failing"], seen["still"] > 0, m is not failing and complete(m)]


def second_interpreter(main_first_fails):
    if main_first_fails:
        sys.modules["logging"] = None
        failed = attempt()
        failed = [failed["type"], failed["stopped"]]
        del sys.modules["logging"]
    else:
        failed = attempt()
    return [failed, in_sub("legacy"), attempt()]


def subinterpreter_first():
    sub = in_sub("legacy")
    return [sub, attempt()]


def _restoring(obj, name, value):
    saved = getattr(obj, name)
    setattr(obj, name, value)
    return lambda: setattr(obj, name, saved)


def _blocked(module):
    saved = sys.modules[module]
    sys.modules[module] = None
    return lambda: sys.modules.__setitem__(module, saved)


def _no_logger(*args):
    raise OSError(6, "no logger")


def _third_compile_fails():
    import re
    saved, calls = re.compile, []

    def boom(*args):
        calls.append(args)
        if len(calls) == 3:
            raise ValueError("no compile")
        return saved(*args)
    return _restoring(re, "compile", boom)


def _no_ignorecase():
    import re
    saved = re.IGNORECASE
    del re.IGNORECASE
    return lambda: setattr(re, "IGNORECASE", saved)


# Each cause applied; it returns its cure.
CAUSES = {
    "logging": lambda: _blocked("logging"),
    "re": lambda: _blocked("re"),
    "threading": lambda: _blocked("threading"),
    "getLogger": lambda: _restoring(logging, "getLogger", _no_logger),
    # The table the MySQL loop fills, rebound at the loop's first read of it.
    "MySQL loop": lambda: at_first_read("MYSQL_ENCODINGS", lambda ns: ns.__setitem__("MYSQL_ENCODINGS", ()))
    or (lambda: None),
    "IGNORECASE": _no_ignorecase,
    # The third compile: regex_version's, a step after both extension patterns.
    "re.compile": _third_compile_fails,
    "RLock": lambda: failing_rlock().start().stop,
}


def failure(where):
    cure = CAUSES[where]()
    first = attempt()
    cure()
    second = attempt()
    import norvane.constants as m
    return [first, second, complete(m), len(m.MYSQL_ENCODINGS)]


def generator_failure():
    class Bad:
        def __format__(self, spec):
            raise ValueError("no format")
    at_first_read("EXTENSIONS", lambda ns: ns["EXTENSIONS"].append(Bad()))
    first = attempt()
    tb = first["entries"]
    second = attempt()
    return [first["type"], first["message"], [e[0] for e in tb], tb[0][1] == tb[1][1], first["stale"], second,
            first["stopped"]]


def missing_name():
    at_first_read("EXTENSIONS", lambda ns: ns.pop("EXTENSIONS"))
    first = attempt()
    return [first["type"], first["message"], [e[0] for e in first["entries"]], first["stopped"]]


def read_at_use():
    def rebind(ns):
        ns["EXTENSIONS"] = ["b", "a"]
    at_first_read("EXTENSIONS", rebind)
    import norvane.constants as m
    return [m.regex_or_extensions, m.regex_extension.pattern, m.EXTENSIONS]


def builtins_fallback():
    import builtins

    def drop(ns):
        del ns["regex_good_name_str"]
        builtins.regex_good_name_str = "^fallback$"
    at_first_read("regex_good_name_str", drop)
    import norvane.constants as m
    return [m.regex_good_name.pattern, "regex_good_name_str" in vars(m)]


def own_registration_undone():
    spec = importlib.util.find_spec("norvane.constants")
    where = []
    with failing_rlock(TypeError, "not callable"):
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
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    return [undone, left, sys.modules["norvane.constants"] is m, complete(m), where]


FOREIGN = object()
# What code run at getLogger does to the module table.
FOREIGN_ACTIONS = {
    "foreign object": lambda: sys.modules.__setitem__("norvane.constants", FOREIGN),
    "None": lambda: sys.modules.__setitem__("norvane.constants", None),
    "another module": lambda: sys.modules.__setitem__("norvane.constants", logging),
    "removed": lambda: sys.modules.pop("norvane.constants", None),
    "left alone": lambda: None,
}


def removes_only_own_entry(label):
    real_getLogger = logging.getLogger

    def getLogger(*args):
        logging.getLogger = real_getLogger
        FOREIGN_ACTIONS[label]()
        return real_getLogger(*args)
    logging.getLogger = getLogger
    spec = importlib.util.find_spec("norvane.constants")
    m = importlib.util.module_from_spec(spec)
    with failing_rlock():
        try:
            spec.loader.exec_module(m)
            error = None
        except OSError as e:
            error = [str(e), stopped(e)]
    held = sys.modules.get("norvane.constants", "absent")
    names = {FOREIGN: "foreign", None: "None", logging: "logging", m: "ours", "absent": "absent"}
    left = names.get(held, repr(held))
    sys.modules.pop("norvane.constants", None)
    import norvane.constants as again
    return [error, left, complete(again)]


def spec_attributes():
    import norvane.constants as m
    return [m.__file__ == m.__spec__.origin, "__path__" in vars(m), m.__loader__ is m.__spec__.loader,
            m.__package__, m.__name__]


def table_key(how):
    # A module-table key equal to "norvane.constants" whose comparison asks
    # for the module (or raises), put there during the import.
    spec = importlib.util.find_spec("norvane.constants")
    seen = {"asked": 0, "handed": [], "refused": [], "new": 0}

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

    real_getLogger = logging.getLogger

    def getLogger(*args):
        logging.getLogger = real_getLogger
        sys.modules[Key("norvane.constants")] = FOREIGN
        if how == "comparison raises":
            Key.raising = True
        else:
            Key.armed = True
        return real_getLogger(*args)
    logging.getLogger = getLogger
    lock = failing_rlock()
    if how == "fails":
        lock.start()
    loading = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(loading)
        error = None
    except (OSError, ValueError) as e:
        error = [type(e).__name__, str(e), [e[0] for e in entries(e.__traceback__)], stopped(e)]
    Key.armed = Key.raising = False
    left = [[type(k).__name__, sys.modules[k] is FOREIGN] for k in sys.modules if k == "norvane.constants"]
    if how == "fails":
        lock.stop()
    return [error, seen, left, complete(loading)]


def fork_in_own_set_up():
    # The set-up's own thread forks (in code the set-up runs: getLogger): in
    # the child that same thread goes on with the set-up, so the module
    # asked for meanwhile is still being made there, and the one set-up
    # completes. The child reports through a pipe.
    import signal
    real = logging.getLogger
    spec = importlib.util.find_spec("norvane.constants")
    state = {"pid": None, "asked": None}
    r, w = os.pipe()

    def getLogger(*args):
        logging.getLogger = real
        state["pid"] = os.fork()
        if state["pid"] == 0:
            signal.alarm(60)
            try:
                state["asked"] = ["module", importlib.util.module_from_spec(spec) is not None]
            except ImportError as e:
                state["asked"] = ["refused", str(e)]
        return real(*args)
    logging.getLogger = getLogger
    try:
        import norvane.constants as m
        made = [complete(m), sys.modules.get("norvane.constants") is m,
                importlib.util.module_from_spec(spec) is m]
    except BaseException as e:
        made = [type(e).__name__, str(e)]
    if state["pid"] == 0:
        os.write(w, json.dumps([state["asked"], made]).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        child = f.read().decode()
    _, status = os.waitpid(state["pid"], 0)
    return [json.loads(child) if child else "no answer", os.waitstatus_to_exitcode(status)
            if hasattr(os, "waitstatus_to_exitcode") else status, made]


if __name__ == "__main__":
    main()
