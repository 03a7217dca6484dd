"""The failure-path children of tests/test_failure_paths.py:
python -m child_failure_paths CASE [ARG...], its report printed as JSON.

logging and re are imported first, as a server has them: only the
module's own call of threading.RLock meets the patch.
"""
import builtins
import gc
import importlib.util
import json
import logging
import re
import sys
import threading
import time
import tracemalloc
import types
import weakref

from childlib import failing_rlock, has_closing, main, step_of, stopped


def unusual_specs(labels):
    """Drives the creation step directly: PyModule_FromDefAndSpec2 with the
    definition PyInit_constants returns, in a process that never executes
    it. The outcome of each spec of SPECS named, and the modules it left."""
    import ctypes
    origin = importlib.util.find_spec("norvane.constants").origin
    entry = ctypes.PyDLL(origin).PyInit_constants
    entry.restype = ctypes.c_void_p
    definition = entry()
    from_def = ctypes.pythonapi.PyModule_FromDefAndSpec2
    from_def.restype = ctypes.py_object
    from_def.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]

    def create(spec):
        return from_def(definition, spec, 1013)

    def modules():
        gc.collect()
        return sum(1 for o in gc.get_objects() if isinstance(o, types.ModuleType))

    def outcome(spec):
        before = modules()
        try:
            m = create(spec)
        except Exception as e:
            result = ["error", type(e).__name__, str(e)]
        else:
            ns = vars(m)
            result = ["module", repr(ns.get("__name__")),
                      {k: repr(ns[k]) for k in ("__loader__", "__file__", "__package__", "__path__") if k in ns}]
            del m, ns
        return result, modules() - before

    return [outcome(SPECS[label]()) for label in labels]


class Spec:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Raising(Spec):
    # reading loader raises the given error; everything else is ordinary
    def __init__(self, error):
        super().__init__(name="n.c", origin="o")
        self._error = error

    @property
    def loader(self):
        raise self._error("loader")


class Shifty:
    # a str to the host's own read of name, something else to the module's
    def __init__(self, second=42):
        self.reads, self.second = 0, second

    @property
    def name(self):
        self.reads += 1
        if self.reads == 1:
            return "n.c"
        if isinstance(self.second, BaseException):
            raise self.second
        return self.second


FULL = dict(name="norvane.constants", loader=None, origin="/x/constants.so", parent="norvane")
SPECS = {
    "plain": lambda: Spec(**FULL, submodule_search_locations=None),
    "path list": lambda: Spec(**FULL, submodule_search_locations=["/p"]),
    "all absent": lambda: Spec(name="n.c"),
    "origin None": lambda: Spec(name="n.c", origin=None),
    "no name": lambda: Spec(origin="o"),
    "attribute error": lambda: Raising(AttributeError),
    "other error": lambda: Raising(KeyError),
    "name not a str": lambda: Shifty(),
    "name raises": lambda: Shifty(ValueError("second read")),
}


def many_failed_imports():
    spec = importlib.util.find_spec("norvane.constants")
    lock = failing_rlock(OSError, "no lock").start()

    where = []

    def fail_once():
        m = importlib.util.module_from_spec(spec)
        ref = weakref.ref(m)
        try:
            spec.loader.exec_module(m)
        except OSError as e:
            if not where:
                where.append(stopped(e))
        else:
            raise AssertionError("the import did not fail")
        del m
        return ref

    # strs the module makes and walks (EXTENSIONS', STD_HTTP_METHODS',
    # some of the catalogue's), spelt backwards so that no constant here
    # is one of them: kept ones allocate nothing, so only their counts
    # show them. An immortal str's count (3.12) says nothing.
    texts = [sys.intern(t[::-1]) for t in ("lmx", "dsx", "txt", "vsc", "nosj", "lmth", "TEG", "TSOP", "TUP",
                                            "ETELED", "iicsa", "5gib", "siju", "sesaila", "lqsym", "lebal")]
    # The type attribute cache may hold one of them, by chance of its
    # address (3.11): emptied before each count.
    clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache

    def text_counts():
        clear_caches()
        return [c if c < 1 << 28 else None for c in map(sys.getrefcount, texts)]
    counting = sys.getallocatedblocks() != 0
    if counting:
        # With the hash seed pinned the host's steps are the same in
        # every run; an object kept per import adds 1,000.
        warm, rounds, limit = 1000, 2, 500

        def measure():
            return sys.getallocatedblocks()
    else:
        warm, rounds, limit = 4000, 10, 64 * 1024
        tracemalloc.start()

        def measure():
            return tracemalloc.get_traced_memory()[0]
    for _ in range(warm):
        fail_once()
    gc.collect()
    counts = [sys.getrefcount(x) for x in (builtins, logging, re, threading)]
    text_before = text_counts()
    samples, alive = [], 0
    for block in range(rounds):
        for i in range(1000):
            ref = fail_once()
            if ref() is not None:
                alive += 1
        gc.collect()
        samples.append(measure())
    edge = max(1, rounds // 3)
    grown = min(samples[-edge:]) - min(samples[:edge])
    tracemalloc.stop()
    after = [sys.getrefcount(x) for x in (builtins, logging, re, threading)]
    texts_grown = {t: [b, a] for t, b, a in zip(texts, text_before, text_counts()) if a != b}
    lock.stop()
    import norvane.constants as ok
    return [alive, grown, limit, counts == after, counts, after, texts_grown,
            "norvane.constants" in sys.modules, len(ok.MYSQL_ENCODINGS), where[0]]


def concurrent_first_imports():
    spec = importlib.util.find_spec("norvane.constants")
    real_compile = re.compile

    def compile(*args, **kwargs):
        time.sleep(0.002)
        return real_compile(*args, **kwargs)
    re.compile = compile
    results, errors = [], []
    start = threading.Barrier(16)

    def by_statement():
        start.wait()
        # Once an execution is under way (it registers the module early).
        deadline = time.monotonic() + 1
        while "norvane.constants" not in sys.modules and time.monotonic() < deadline:
            time.sleep(0.0002)
        try:
            import norvane.constants as m
            if not has_closing(m):
                errors.append(["returned incomplete", len(vars(m))])
            results.append(m)
        except BaseException as e:
            errors.append([type(e).__name__, str(e)])

    def by_spec():
        start.wait()
        try:
            m = importlib.util.module_from_spec(spec)
            if "__name__" in vars(m) and "__builtins__" in vars(m) and not has_closing(m):
                errors.append(["handed out while being made", len(vars(m))])
            spec.loader.exec_module(m)
            if not has_closing(m):
                errors.append(["returned incomplete", len(vars(m))])
            results.append(m)
        except BaseException as e:
            errors.append([type(e).__name__, str(e)])
    threads = [threading.Thread(target=by_statement if i % 2 else by_spec) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    re.compile = real_compile
    made = {id(m): m for m in results}
    held = sys.modules.get("norvane.constants")
    return [len(results), len(made), sorted({json.dumps(e) for e in errors}),
            [len(m.MYSQL_ENCODINGS) if "MYSQL_ENCODINGS" in vars(m) else len(vars(m))
             for m in made.values()],
            any(held is m for m in made.values())]


class Builtins:
    armed = False

    def __hash__(self):
        return hash("__builtins__")

    def __eq__(self, other):
        if Builtins.armed:
            Builtins.armed = False
            raise ValueError("no frame")
        return False


TESTCAPI = []


def entry_fails(HOW, WINDOWS, LIMIT):
    """The failure path's own failures: the entry's frame cannot be made
    (HOW "frame"), or the k-th allocation after the step raised fails."""
    spec = importlib.util.find_spec("norvane.constants")
    K = [0]

    def before_raise():
        Builtins.armed = HOW == "frame"

    def arm(frame, event, arg):
        if event == "return" and frame.f_code is failing_rlock._raise.__code__:
            sys.setprofile(None)
            TESTCAPI[0].set_nomemory(K[0], K[0] + 1)

    if HOW == "frame":
        ks = [0] * 1000
    else:
        import _testcapi
        TESTCAPI[:] = [_testcapi]
        ks = list(range(20)) * 50

    def fail_once(k):
        K[0] = k
        m = importlib.util.module_from_spec(spec)
        vars(m)[Builtins()] = None
        ref = weakref.ref(m)
        if HOW != "frame":
            sys.setprofile(arm)
        try:
            spec.loader.exec_module(m)
        except BaseException as e:
            if HOW != "frame":
                sys.setprofile(None)
                TESTCAPI[0].remove_mem_hooks()
            tb, entries = e.__traceback__, 0
            while tb is not None:
                entries += tb.tb_frame.f_code.co_filename == "norvane/constants"
                tb = tb.tb_next
            # The exception it replaced, if any, and the module's entries there.
            context, context_entries = e.__context__, 0
            tb = None if context is None else context.__traceback__
            while tb is not None:
                context_entries += tb.tb_frame.f_code.co_filename == "norvane/constants"
                tb = tb.tb_next
            outcome = [type(e).__name__, str(e), entries, None if context is None else type(context).__name__,
                       context_entries, stopped(e) or [None, step_of(vars(m))]]
            del e, tb, context
        else:
            raise AssertionError("the import did not fail")
        del m
        return outcome, ref() is None, "norvane.constants" in sys.modules

    lock = failing_rlock(before=before_raise).start()
    for k in ks:
        fail_once(k)
    gc.collect()
    shared = (builtins, logging, re, threading)
    counts, blocks = [sys.getrefcount(x) for x in shared], sys.getallocatedblocks()
    outcomes, alive, stale, grown = set(), 0, 0, []
    while len(grown) < WINDOWS and (not grown or grown[-1] >= LIMIT):
        for k in ks:
            outcome, freed, registered = fail_once(k)
            outcomes.add(json.dumps(outcome))
            alive += not freed
            stale += registered
        gc.collect()
        grown.append(sys.getallocatedblocks() - blocks)
        blocks = sys.getallocatedblocks()
    same = counts == [sys.getrefcount(x) for x in shared]
    lock.stop()
    import norvane.constants as m
    return [sorted(json.loads(o) for o in outcomes), alive, stale, grown, same, len(m.MYSQL_ENCODINGS)]


def held_names(PLAIN, BASELINE, FAILURES, SUCCEED, REVERSED):
    """The counts of the names' strs after failed imports (and a good one)."""
    if PLAIN:
        sys.path.insert(0, BASELINE)
    spec = importlib.util.find_spec("norvane.constants")
    # Reversed, so that no constant of this code is one of the strs.
    names = [sys.intern(n[::-1]) for n in REVERSED]
    lock = failing_rlock().start()
    # The type attribute cache holds names too, and which ones it keeps depends
    # on where they lie in memory (3.11 hashes the str's address): emptied before
    # each count, it adds nothing to either. (3.13 deprecates the older call.)
    clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    gc.collect()
    clear_caches()
    before = list(map(sys.getrefcount, names))  # as counts() reads them
    refs, where = [], []
    for _ in range(FAILURES):
        m = importlib.util.module_from_spec(spec)
        refs.append(weakref.ref(m))
        try:
            spec.loader.exec_module(m)
        except OSError as e:
            where.append(stopped(e))
            del e
        del m
    lock.stop()

    def counts():
        gc.collect()
        clear_caches()
        # (from 3.12 an immortal str's count says nothing: such a name is None;
        # a 32-bit runtime's immortal count is below 2**30)
        return [None if max(b, a) >= 1 << 28 else a - b for b, a in zip(before, map(sys.getrefcount, names))]
    after, alive = counts(), None
    if SUCCEED:
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        completed = len(m.MYSQL_ENCODINGS) == 114
        alive = counts()
        # Its values gone, the module holds no name: it stays alive (a module
        # that completed is never freed), its namespace emptied.
        vars(m).clear()
        after = counts()
    return [spec.origin, [r() is None for r in refs], where, SUCCEED and completed, after, alive]


if __name__ == "__main__":
    main()
