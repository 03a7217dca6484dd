"""Creation with unusual specs, many failed imports, and concurrent imports."""
import json
import os
import sys
import textwrap

import pytest
from childlib import plain_package
from conftest import STOPPED, assert_stopped_at
from test_values import SEQUENCE

ON_PYPY = sys.implementation.name == "pypy"

# Drives the creation step directly: PyModule_FromDefAndSpec2 with the
# definition PyInit_constants returns, in a process that never executes it.
CREATE = """
import ctypes, gc, importlib.util, json, sys, types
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

class Spec:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)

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
"""

FULL = "name='norvane.constants', loader=None, origin='/x/constants.so', parent='norvane'"
SPECS = [
    ("plain", f"Spec({FULL}, submodule_search_locations=None)",
     ["module", "'norvane.constants'",
      {"__loader__": "None", "__file__": "'/x/constants.so'", "__package__": "'norvane'"}]),
    ("path list", f"Spec({FULL}, submodule_search_locations=['/p'])",
     ["module", "'norvane.constants'",
      {"__loader__": "None", "__file__": "'/x/constants.so'", "__package__": "'norvane'", "__path__": "['/p']"}]),
    ("all absent", "Spec(name='n.c')", ["module", "'n.c'", {"__loader__": "None", "__package__": "None"}]),
    ("origin None", "Spec(name='n.c', origin=None)",
     ["module", "'n.c'", {"__loader__": "None", "__file__": "None", "__package__": "None"}]),
    ("no name", "Spec(origin='o')", ["error", "AttributeError", None]),
    ("attribute error", "Raising(AttributeError)",
     ["module", "'n.c'", {"__loader__": "None", "__package__": "None", "__file__": "'o'"}]),
    ("other error", "Raising(KeyError)", ["error", "KeyError", "'loader'"]),
    ("name not a str", "Shifty()", ["module", "42", {"__loader__": "None", "__package__": "None"}]),
    ("name raises", "Shifty(ValueError('second read'))", ["error", "ValueError", "second read"]),
]

HELPERS = """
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
"""


@pytest.mark.skipif(ON_PYPY, reason="needs ctypes.pythonapi, which PyPy has not")
def test_unusual_specs(fresh):
    exprs = ", ".join(expr for _, expr, _ in SPECS)
    got = fresh.json(CREATE + HELPERS + textwrap.dedent(f"""
        print(json.dumps([outcome(s) for s in [{exprs}]]))
    """))
    for (label, _, expected), (result, leaked) in zip(SPECS, got):
        if expected[0] == "error" and expected[2] is None:
            result = result[:2] + [None]
        assert result == expected, label
        assert leaked == 0, label


@pytest.mark.skipif(ON_PYPY, reason="needs tracemalloc and sys.getrefcount, which PyPy has not")
def test_many_failed_imports_leave_nothing(fresh):
    # Counts the blocks alive (sys.getallocatedblocks) over the second
    # thousand of 2,000 failed imports after a warm-up of 1,000: the host's
    # own caches fill early and then flatten (measured: 2 to 61 blocks over
    # that thousand, 3.8 to 3.15 and both debug builds), while a single
    # object kept per failed import adds a block each time, 1,000 in all
    # (a str leaked on the failure path: 1,020). Where PYTHONMALLOC=malloc leaves
    # nothing to count, tracemalloc's bytes stand in, traced from the start
    # over longer runs, since host structures of a few hundred KB come and
    # go: flat from about 3,000 imports on (3.8 to 3.13), so the floors of
    # the first and last of ten samples after 4,000 are compared.
    r = fresh.json(STOPPED + f"SEQUENCE = {SEQUENCE!r}\n" + textwrap.dedent("""
        import builtins, gc, importlib.util, json, logging, re, sys, threading, tracemalloc, weakref
        spec = importlib.util.find_spec("norvane.constants")
        saved = threading.RLock
        def boom():
            raise OSError("no lock")
        threading.RLock = boom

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
        threading.RLock = saved
        import norvane.constants as ok
        print(json.dumps([alive, grown, limit, counts == after, counts, after, texts_grown,
                          "norvane.constants" in sys.modules, len(ok.MYSQL_ENCODINGS), where[0]]))
    """), env={"PYTHONHASHSEED": "0"})
    alive, grown, limit, same_counts, _counts, _after, texts_grown, registered, mysql, where = r
    assert_stopped_at(where, "push_pull_semaphore")
    assert alive == 0
    assert same_counts and texts_grown == {}, r
    # Blocks: half of what one object per failed import would add;
    # bytes: under 10 bytes per failed import between the floors.
    assert grown < limit, r
    assert registered and mysql == 114


@pytest.mark.skipif(ON_PYPY, reason="PyPy's threads overflow their stacks in its import system under this load")
def test_concurrent_first_imports(fresh):
    # Half the threads import by statement (serialized by the import
    # system's module lock), half make fresh modules from the spec and run
    # them, which reaches the module's execution from several threads at
    # once; every call of re.compile yields the interpreter to the others
    # in the middle of an execution. One module completes; every other
    # thread gets that module, or the refusal of a second one, or of a
    # module still being made.
    r = fresh.json("""
        import importlib.util, json, re, sys, threading, time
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
                if "__test__" not in vars(m):
                    errors.append(["returned incomplete", len(vars(m))])
                results.append(m)
            except BaseException as e:
                errors.append([type(e).__name__, str(e)])
        def complete(m):
            return "__test__" in vars(m)
        def by_spec():
            start.wait()
            try:
                m = importlib.util.module_from_spec(spec)
                if "__name__" in vars(m) and "__builtins__" in vars(m) and not complete(m):
                    errors.append(["handed out while being made", len(vars(m))])
                spec.loader.exec_module(m)
                if not complete(m):
                    errors.append(["returned incomplete", len(vars(m))])
                results.append(m)
            except BaseException as e:
                errors.append([type(e).__name__, str(e)])
        threads = [threading.Thread(target=by_statement if i % 2 else by_spec) for i in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        re.compile = real_compile
        made = {id(m): m for m in results}
        held = sys.modules.get("norvane.constants")
        print(json.dumps([len(results), len(made), sorted({json.dumps(e) for e in errors}),
                          [len(m.MYSQL_ENCODINGS) if "MYSQL_ENCODINGS" in vars(m) else len(vars(m))
                           for m in made.values()],
                          any(held is m for m in made.values())]))
    """)
    returned, distinct, errors, sizes, held = r
    assert distinct == 1 and sizes == [114] and held, r
    allowed = {json.dumps(["ImportError", STILL]), json.dumps(["RuntimeError", AGAIN])}
    assert set(errors) <= allowed, r
    # the executions met: some thread was refused while another ran
    assert errors, r


STILL = ("norvane.constants is still being initialized: it cannot be handed out before its initialization "
         "completes")
AGAIN = "Module 'constants' has already been imported. Re-initialisation is not supported."


@pytest.mark.parametrize("round_", range(10))
@pytest.mark.skipif(ON_PYPY, reason="PyPy's threads overflow their stacks in its import system under this load")
def test_concurrent_first_imports_repeated(fresh, round_):
    test_concurrent_first_imports(fresh)


# The failure path's own failures: the traceback entry cannot be made, or an
# allocation of the clean-up fails. A key of "__builtins__"'s hash in the
# namespace makes the entry's frame fail (it looks its builtins up there);
# _testcapi.set_nomemory makes the k-th allocation fail, for each k of the
# failure path, counted from where the failing step's Python code has
# finished raising (its profile event of return: the interpreter's own
# allocations for the raise are behind, so that only the module's
# failure path meets the failing allocation). Either way the
# import fails, everything made is released (the module object, the code
# and frame of the entry: counted as blocks alive per window of a thousand
# failed imports after as many to warm up) and the module-table entry the
# import made is gone. The host's caches, whose allocations fail too, do not
# always settle in the first window: s390x's 3.15 kept 285 blocks in it in
# 2 of 48 runs. One object kept per failed import keeps a thousand in every
# window, so the windows go on until one stays under a quarter of that,
# three at most.
ENTRY_WINDOWS, ENTRY_LIMIT = 3, 250
ENTRY_FAILS = """
import gc, importlib.util, json, logging, re, sys, threading, weakref, builtins
spec = importlib.util.find_spec("norvane.constants")
HOW = %r

class Builtins:
    armed = False
    def __hash__(self):
        return hash("__builtins__")
    def __eq__(self, other):
        if Builtins.armed:
            Builtins.armed = False
            raise ValueError("no frame")
        return False

K = [0]
def boom():
    Builtins.armed = HOW == "frame"
    raise OSError(5, "no lock today")

def arm(frame, event, arg):
    if event == "return" and frame.f_code is boom.__code__:
        sys.setprofile(None)
        _testcapi.set_nomemory(K[0], K[0] + 1)

if HOW == "frame":
    ks = [0] * 1000
else:
    import _testcapi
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
            _testcapi.remove_mem_hooks()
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

saved = threading.RLock
threading.RLock = boom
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
threading.RLock = saved
import norvane.constants as m
print(json.dumps([sorted(json.loads(o) for o in outcomes), alive, stale, grown, same, len(m.MYSQL_ENCODINGS)]))
"""


@pytest.mark.parametrize("how", ["frame", "allocations"])
def test_failure_path_releases_what_its_own_failure_leaves(fresh, how):
    if ON_PYPY:
        pytest.skip("needs sys.getrefcount and _testcapi's allocation hooks, which PyPy has not")
    if how == "allocations":
        pytest.importorskip("_testcapi")
        if hasattr(sys, "gettotalrefcount"):
            # Past the module's failure path the window reaches the
            # interpreter's own allocations for the exception's way out,
            # whose failure a debug build's assertions abort on (3.11:
            # "_PyErr_Occurred(tstate)" in ceval.c).
            pytest.skip("the interpreter's own failed allocations abort a debug build")
    r = fresh.json(STOPPED + f"SEQUENCE = {SEQUENCE!r}\nWINDOWS, LIMIT = {ENTRY_WINDOWS}, {ENTRY_LIMIT}\n"
                   + ENTRY_FAILS % how, env={"PYTHONHASHSEED": "0"})
    outcomes, alive, stale, grown, same_counts, mysql = r
    if how == "frame":
        # The step's own exception, without the entry that could not be made.
        assert outcomes == [["OSError", "[Errno 5] no lock today", 0, None, 0, [None, "push_pull_semaphore"]]]
    for kind, message, entries, context, context_entries, where in outcomes:
        # Every failure at the lock, the module's own call of threading.RLock.
        if where[0] is None:
            assert where[1] == "push_pull_semaphore", outcomes
        else:
            assert_stopped_at(where, "push_pull_semaphore")
        if kind == "OSError":
            assert message == "[Errno 5] no lock today" and entries <= 1, outcomes
        elif kind == "MemoryError":
            # A failed allocation after the entry was made (the host's own,
            # on the exception's way out) replaces an exception that carries
            # the entry; the module's own failure to add it leaves the step's
            # exception as it was, never a MemoryError in its place.
            assert entries + context_entries == 1 and context in (None, "OSError"), outcomes
    assert alive == 0 and stale == 0, r
    assert same_counts and grown[-1] < ENTRY_LIMIT, r
    assert mysql == 114


# The strs of names and keys that the module's steps make and read back,
# counted before and after failed imports that stop at the lock (every one
# of them made and read by then), once the failing module is gone, or after
# a good import, with the module alive: a reference the module keeps (a
# cache of names not released when the import ends) is one more. The host
# keeps some of them too (its own caches, the plain module's objects), so
# the plain module's counts, the same way, are the truth. logging and re are
# imported first, as a server has them: only the module's own call of
# threading.RLock meets the patch.
NAMES = ["builtins", "aliases", "mysql", "label", "enc", "alias", "EXTENSIONS", "PY_ENCODINGS", "GUI_ENCODINGS",
         "MYSQL_ENCODINGS", "regex_or_extensions", "regex_good_name_str", "RESERVED_URL_PARAMS"]

HELD_NAMES = STOPPED + """
import gc, importlib.util, json, logging, re, sys, threading, weakref
if PLAIN:
    sys.path.insert(0, BASELINE)
spec = importlib.util.find_spec("norvane.constants")
# Reversed, so that no constant of this code is one of the strs.
names = [sys.intern(n[::-1]) for n in REVERSED]
def boom():
    raise OSError(5, "no lock today")
saved, threading.RLock = threading.RLock, boom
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
threading.RLock = saved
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
    complete = len(m.MYSQL_ENCODINGS) == 114
    alive = counts()
    # Its values gone, the module holds no name: it stays alive (a module
    # that completed is never freed), its namespace emptied.
    vars(m).clear()
    after = counts()
print(json.dumps([spec.origin, [r() is None for r in refs], where, SUCCEED and complete, after, alive]))
"""


def held_names(fresh, failures, succeed):
    """The names' counts after the failures (and the good import), for the
    module and for the plain module: checked against each other."""
    baseline = plain_package()
    ext, plain = [fresh.json(f"PLAIN, BASELINE, FAILURES, SUCCEED, REVERSED = {p!r}, {baseline!r}, {failures!r}, "
                             f"{succeed!r}, {[n[::-1] for n in NAMES]!r}\nSEQUENCE = {SEQUENCE!r}\n" + HELD_NAMES,
                             # the seed pinned, so that both runs meet the same hashes;
                             # no cached bytecode read: from 3.14 the strs of a
                             # code object loaded from it are immortal (childlib's
                             # SEQUENCE would make the names so, unlike the
                             # plain module's, compiled in the child)
                             env={"PYTHONDONTWRITEBYTECODE": "1", "PYTHONHASHSEED": "0",
                                  "PYTHONPYCACHEPREFIX": os.path.join(fresh.cwd, "no-bytecode")})
                  for p in (False, True)]
    assert ext[0].endswith(".so") and plain[0].endswith(".py"), [ext[0], plain[0]]
    assert all(ext[1]) and all(plain[1]), [ext, plain]
    # Every failure at the lock, the module's own call of threading.RLock.
    assert len(ext[2]) == len(plain[2]) == failures, [ext, plain]
    for got, want in zip(ext[2], plain[2]):
        assert_stopped_at(got, "push_pull_semaphore")
        assert_stopped_at(want, "push_pull_semaphore", plain=True)
    assert ext[3] is plain[3] is succeed, [ext, plain]
    # A name the plain module's compiler made immortal (3.12 on) is one the
    # host keeps nowhere else: the module must leave its count as it was.
    want = {n: 0 if p is None else p for n, p in zip(NAMES, plain[4])}
    assert dict(zip(NAMES, ext[4])) == {n: want[n] if e is not None else None for n, e in zip(NAMES, ext[4])}
    # While the good module lives, its values hold what the plain module's
    # do, where both counts say something.
    alive = {n: e for n, e, p in zip(NAMES, ext[5] or [], plain[5] or []) if e is not None and p is not None}
    assert alive == {n: p for n, e, p in zip(NAMES, ext[5] or [], plain[5] or []) if e is not None and p is not None}
    if sys.version_info[:2] == (3, 12):
        pytest.skip("3.12 makes every interned str immortal: no count of a name to compare")
    assert sum(e is not None for e in ext[4]) >= 5, ext
    return alive


@pytest.mark.skipif(ON_PYPY, reason="needs sys.getrefcount, which PyPy has not")
@pytest.mark.parametrize("failures", [1, 3])
def test_failed_import_keeps_no_name(fresh, failures):
    held_names(fresh, failures, False)


@pytest.mark.skipif(ON_PYPY, reason="needs sys.getrefcount, which PyPy has not")
def test_successful_import_keeps_no_name_beyond_its_values(fresh):
    alive = held_names(fresh, 0, True)
    # (the catalogue's entries hold "aliases", where it is mortal)
    assert alive.get("aliases", 1) > 0, alive
