"""Creation with unusual specs, many failed imports, and concurrent imports;
each case runs a function of tests/child_failure_paths.py in a fresh process."""
import json
import os
import sys

import pytest
from childlib import plain_package
from conftest import assert_stopped_at

ON_PYPY = sys.implementation.name == "pypy"


def child(fresh, case, *args, **kw):
    """A case of tests/child_failure_paths.py in a fresh process."""
    return fresh.child("child_failure_paths", case, *args, **kw)


# Each spec (made by the child: child_failure_paths.SPECS) and the outcome of the creation.
SPECS = [
    ("plain", ["module", "'norvane.constants'",
               {"__loader__": "None", "__file__": "'/x/constants.so'", "__package__": "'norvane'"}]),
    ("path list", ["module", "'norvane.constants'",
                   {"__loader__": "None", "__file__": "'/x/constants.so'", "__package__": "'norvane'", "__path__": "['/p']"}]),
    ("all absent", ["module", "'n.c'", {"__loader__": "None", "__package__": "None"}]),
    ("origin None", ["module", "'n.c'", {"__loader__": "None", "__file__": "None", "__package__": "None"}]),
    ("no name", ["error", "AttributeError", None]),
    ("attribute error", ["module", "'n.c'", {"__loader__": "None", "__package__": "None", "__file__": "'o'"}]),
    ("other error", ["error", "KeyError", "'loader'"]),
    ("name not a str", ["module", "42", {"__loader__": "None", "__package__": "None"}]),
    ("name raises", ["error", "ValueError", "second read"]),
]


@pytest.mark.skipif(ON_PYPY, reason="needs ctypes.pythonapi, which PyPy has not")
def test_unusual_specs(fresh):
    got = child(fresh, "unusual_specs", [label for label, _ in SPECS])
    for (label, expected), (result, leaked) in zip(SPECS, got):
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
    r = child(fresh, "many_failed_imports", env={"PYTHONHASHSEED": "0"})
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
    r = child(fresh, "concurrent_first_imports")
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
    r = child(fresh, "entry_fails", how, ENTRY_WINDOWS, ENTRY_LIMIT, env={"PYTHONHASHSEED": "0"})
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


def held_names(fresh, failures, succeed):
    """The names' counts after the failures (and the good import), for the
    module and for the plain module: checked against each other."""
    baseline = plain_package()
    ext, plain = [child(fresh, "held_names", p, baseline, failures, succeed, [n[::-1] for n in NAMES],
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
