"""The cross-version children, run by tests/test_version_check.py on an
interpreter with a build of another (or its own) version as
norvane/constants.so in the current directory:

    python -m child_version_check pair 250 4 125       # a failed step, the warning as an error, a good import
    python -m child_version_check plain BASELINE        # the plain-Python module's fingerprint
    python -m child_version_check reentry '"handler loads"'   # or '"second thread"'

Each prints its report as JSON. logging and re are imported first, as a
server has them: only the module's own call of threading.RLock meets the
patch.
"""
import gc
import importlib.util
import logging
import re
import sys
import threading
import time
import types
import warnings

from childlib import SEQUENCE, complete, entries, failing_rlock, main, step_of, stopped

# Failed imports per window of the leak check, windows at most, the bound
# (test_version_check.py gives them, and why).
LEAK_WINDOW = LEAK_WINDOWS = LEAK_LIMIT = None


# Everything a consumer can observe of the module: values and kinds of every
# attribute, namespace order, and the identities the module keeps.
def as_docstring(doc):
    # What this host's compiler makes of the text as a class's docstring
    # (3.13 strips the lines' common indentation; twice is once): the plain
    # module's docstrings went through it, the module's did not.
    if not isinstance(doc, str):
        return doc
    made = {}
    exec("class C:\n    " + repr(doc) + "\n", made)
    return made["C"].__doc__


def shape(v):
    if isinstance(v, types.ModuleType):
        return ["module", v.__name__, v is sys.modules.get(v.__name__)]
    if isinstance(v, re.Pattern):
        return ["pattern", v.pattern, v.flags, v.groups]
    if isinstance(v, type):
        return ["class", v.__name__, v.__qualname__, v.__module__, as_docstring(v.__doc__), v.__bases__ == (object,),
                [[k, shape(x)] for k, x in vars(v).items() if k.isupper()]]
    if isinstance(v, dict):
        return ["dict", type(v).__name__, [[k, shape(x)] for k, x in v.items()]]
    if isinstance(v, (list, tuple)):
        return [type(v).__name__, [shape(x) for x in v]]
    if v is None or isinstance(v, (bool, int, str)):
        return [type(v).__name__, v]
    return ["other", type(v).__name__]


def fingerprint(m):
    ns = vars(m)
    names = list(ns)
    lock = m.push_pull_semaphore
    lock_ok = lock.acquire(blocking=False) and lock.acquire(blocking=False)
    if lock_ok:
        lock.release()
        lock.release()
    gui_labels_shared = all(g["label"] is e["aliases"][0] for g, e in zip(m.GUI_ENCODINGS, m.PY_ENCODINGS))
    mysql_shared = all(m.MYSQL_ENCODINGS[a] is e["mysql"] for e in m.PY_ENCODINGS if e["mysql"]
                       for a in e["aliases"])
    return {
        "order": names[names.index("__builtins__"):],
        "doc": m.__doc__,
        "values": {k: shape(ns[k]) for k in SEQUENCE if k not in ("log", "push_pull_semaphore")},
        "log": [m.log is __import__("logging").getLogger("norvane"), m.log.name],
        "lock": [type(lock) is type(threading.RLock()), lock_ok],
        "identities": [m.querydef_permissions is m.userdef_permissions is m.dbdef_permissions,
                       m.enc is m.PY_ENCODINGS[-1], m.alias is m.enc["aliases"][-1],
                       m.EXTENSIONS is not m.MIME_TYPES, gui_labels_shared, mysql_shared,
                       m.__test__ == {}, m.__builtins__ is __import__("builtins")],
        "file": m.__file__,
    }


class Rebinds:
    # a key of name's hash, so every read of the name compares with it: at
    # the first read after its binding, the name is bound to how(value)
    def __init__(self, ns, name, how):
        self.ns, self.name, self.how, self.armed = ns, name, how, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False  # the check below compares with us again
            if self.name in self.ns:
                self.ns[self.name] = self.how(self.ns[self.name])
            else:
                self.armed = True
        return False


def rebind_at_first_read(ns, name, how):
    key = Rebinds(ns, name, how)
    ns[key] = None
    key.armed = True


# The KeyError of a catalogue entry without "mysql": its arguments (the
# key, alone in a tuple), its entries and the step it stopped at.
def missing_key():
    spec = importlib.util.find_spec("norvane.constants")
    m = importlib.util.module_from_spec(spec)
    saved_getlogger = logging.getLogger

    def getLogger(*args):
        logging.getLogger = saved_getlogger
        # the catalogue becomes one entry without "mysql", so that the item
        # read of an exact dict misses
        rebind_at_first_read(vars(m), "PY_ENCODINGS", lambda _: [{"aliases": ["a"]}])
        return saved_getlogger(*args)
    logging.getLogger = getLogger
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            spec.loader.exec_module(m)
    except KeyError as e:
        return [type(e.args).__name__, list(e.args), str(e), entries(e.__traceback__), stopped(e)]
    finally:
        logging.getLogger = saved_getlogger
    return None


def leak_check():
    spec = importlib.util.find_spec("norvane.constants")
    saved_getlogger = logging.getLogger

    def getLogger(*args):
        rebind_at_first_read(loading[0].__dict__, "EXTENSIONS", tuple)
        return saved_getlogger(*args)
    loading = [None]  # the module being executed: registered only once complete

    def fail_once():
        m = loading[0] = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(m)
        except OSError:
            return [type(m.EXTENSIONS).__name__, step_of(vars(m))]
        raise AssertionError("the import did not fail")
    shared = (sys.modules["builtins"], logging, re, threading)
    # EXTENSIONS' strs, STD_HTTP_METHODS' (a tuple from a table) and some of
    # the catalogue's, spelt backwards so that no constant here is one of
    # them. An immortal str's count (3.12) says nothing and is left out.
    texts = [sys.intern(t[::-1]) for t in ("lmx", "dsx", "txt", "vsc", "nosj", "lmth", "TEG", "TSOP", "TUP",
                                            "ETELED", "iicsa", "5gib", "siju", "sesaila", "lqsym", "lebal")]

    def text_counts():
        return [c if c < 1 << 28 else None for c in map(sys.getrefcount, texts)]
    lock = failing_rlock().start()
    logging.getLogger = getLogger
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(500):
                fail_once()
            gc.collect()
            counts, blocks = [sys.getrefcount(x) for x in shared], sys.getallocatedblocks()
            text_before = text_counts()
            grown = []
            while len(grown) < LEAK_WINDOWS and (not grown or grown[-1] >= LEAK_LIMIT):
                for _ in range(LEAK_WINDOW):
                    walked = fail_once()
                gc.collect()
                grown.append(sys.getallocatedblocks() - blocks)
                blocks = sys.getallocatedblocks()
            same = counts == [sys.getrefcount(x) for x in shared]
            texts_grown = {t: [b, a] for t, b, a in zip(texts, text_before, text_counts()) if a != b}
    finally:
        lock.stop()
        logging.getLogger = saved_getlogger
    return [grown, same, walked, texts_grown]


def pair(leak_window, leak_windows, leak_limit):
    """A failed step (threading.RLock raising), the leak check, the warning
    raised as an error, and then a good import, which is fingerprinted."""
    global LEAK_WINDOW, LEAK_WINDOWS, LEAK_LIMIT
    LEAK_WINDOW, LEAK_WINDOWS, LEAK_LIMIT = leak_window, leak_windows, leak_limit
    result = {}
    try:
        lock = failing_rlock().start()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                import norvane.constants
                result["failure"] = None
            except OSError as e:
                result["failure"] = [str(e), entries(e.__traceback__), "norvane.constants" in sys.modules, stopped(e)]
        result["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
        lock.stop()
        result["leak"] = leak_check()
        result["missing_key"] = missing_key()

        warnings.simplefilter("error", RuntimeWarning)
        try:
            import norvane.constants  # noqa: F401
            result["as_error"] = None
        except RuntimeWarning as e:
            spec = importlib.util.find_spec("norvane.constants")
            module = importlib.util.module_from_spec(spec)
            try:
                spec.loader.exec_module(module)
            except RuntimeWarning:
                pass
            result["as_error"] = [type(e).__name__, str(e), entries(e.__traceback__),
                                  "norvane.constants" in sys.modules,
                                  [k for k in ["__builtins__", *SEQUENCE, "__test__"] if k in vars(module)]]

        warnings.simplefilter("ignore", RuntimeWarning)
        import norvane.constants as m
        result["module"] = fingerprint(m)
    except (ImportError, SystemError) as e:
        result = {"refused": [type(e).__name__, str(e)]}
    return result


def plain(baseline):
    sys.path.insert(0, baseline)
    import norvane.constants as m
    assert m.__file__.endswith("constants.py"), m.__file__
    return fingerprint(m)


def reentry(how):
    """Python code run by the version warning loads the module again:
    through its spec from inside the handler, or from a second thread while
    the first thread's handler waits."""
    spec = importlib.util.find_spec("norvane.constants")
    loads = []

    def load(who):
        try:
            m = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(m)
        except Exception as e:
            loads.append([who, None, [type(e).__name__, str(e)]])
        else:
            loads.append([who, m, None])

    warnings.simplefilter("always")
    real_show = warnings.showwarning
    if how == "handler loads":
        def show(*args, **kwargs):
            warnings.showwarning = real_show
            load("inner")
        warnings.showwarning = show
        load("outer")
    else:
        warned = threading.Event()

        def show(*args, **kwargs):
            if threading.current_thread().name == "first":
                warned.set()
                time.sleep(1)
        warnings.showwarning = show
        first = threading.Thread(target=load, args=("first",), name="first")
        first.start()
        warned.wait(30)
        second = threading.Thread(target=load, args=("second",), name="second")
        second.start()
        first.join()
        second.join()
    made = [m for _, m, _ in loads if m is not None]
    held = sys.modules.get("norvane.constants")
    return {
        "loads": [[who, None if m is None else ("complete" if complete(m) else len(vars(m))), error]
                  for who, m, error in loads],
        "locks": len({id(m.push_pull_semaphore) for m in made if "push_pull_semaphore" in vars(m)}),
        "held": [any(held is m for m in made), held is not None and complete(held)],
    }


if __name__ == "__main__":
    main()
