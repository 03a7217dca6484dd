"""One module object executed again: after its failure, while it is being set
up (a reload, another thread), in a child forked meanwhile, and re-imported
after success. Each case in a fresh process, the module beside the plain
module (the source text norvane/constants) where the two can agree; where the module must
refuse instead (it never hands out a half-built module), the refusal."""
import os
import sys

import pytest

from childlib import plain_package

BASELINE = plain_package()
STILL = ("norvane.constants is still being initialized: it cannot be handed out before its initialization "
         "completes")
PYPY = sys.implementation.name == "pypy"


def run(fresh, case, *args, plain=False, **kw):
    """A case of tests/child_reexecution.py in a fresh process; plain: the
    plain module's (the baseline, the case's first argument)."""
    if plain and BASELINE is None:
        pytest.skip("no norvane/constants beside these tests")
    return fresh.child("child_reexecution", case, *args, **kw)


@pytest.mark.parametrize("plain", [False, True], ids=["module", "plain"])
def test_retry_on_the_failed_object_runs_afresh(fresh, plain):
    # A caller that keeps the module object of a failed import and executes
    # it again once the cause is gone: the second execution must run the
    # whole set-up, not report success with what the first one left.
    r = run(fresh, "retry_on_failed_object", str(BASELINE) if plain else None, plain=plain)
    # The failure stopped at the logger, with the three imports made.
    assert r == [["no logger today", 3], True, True, True]


@pytest.mark.parametrize("how", ["reload", "loader", "other thread"])
def test_execution_asked_for_during_set_up_is_refused(fresh, how):
    # Code the set-up runs (a patched logging.getLogger here, as a warning
    # handler could) asks for the very module object being set up to be
    # executed: through importlib.reload, through its loader, or from
    # another thread while this one waits. The half-built module must never
    # come back as a success; the import itself then completes.
    r = run(fresh, "asked_during_set_up", how)
    # Asked for at the logger: logging, re and threading were bound.
    assert r == [[STILL, 3], True, True]


FORK_ROUNDS = 12


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.parametrize("plain", [False, True], ids=["module", "plain"])
def test_child_forked_during_another_threads_set_up_imports(fresh, plain):
    # A server that preloads the module in one thread while another forks
    # (a worker pool): the child has no thread to finish that set-up, and
    # must still be able to import the module itself. The fork falls at a
    # random moment of the set-up, a new one in each round.
    r = run(fresh, "forked_during_other_threads_set_up", str(BASELINE) if plain else None, FORK_ROUNDS,
            plain=plain)
    assert r == ["complete"] * FORK_ROUNDS


@pytest.mark.skipif(not hasattr(sys, "getallocatedblocks") or PYPY, reason="needs sys.getallocatedblocks")
def test_reimport_after_success_keeps_nothing(fresh):
    # Every import after the module left sys.modules must give back what it
    # took: a server that drops and re-imports its modules would grow by a
    # block each time. Caches that fill once keep a few dozen blocks at
    # most, whatever the number of re-imports. (The plain module is no
    # yardstick here: it runs its whole body at each re-import, and the
    # host's caches keep hundreds of blocks of that before they are full.)
    r = run(fresh, "reimport_keeps_nothing")
    assert r[1] < 300, r  # a block kept per re-import keeps 1200
