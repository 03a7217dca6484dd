"""One module object executed again: after its failure, while it is being set
up (a reload, another thread), in a child forked meanwhile, and re-imported
after success. Each case in a fresh process, the module beside the plain
module (the source text norvane/constants) where the two can agree; where the module must
refuse instead (it never hands out a half-built module), the refusal."""
import os
import sys
import textwrap

import pytest

from childlib import plain_package
from test_values import SEQUENCE

BASELINE = plain_package()
STILL = ("norvane.constants is still being initialized: it cannot be handed out before its initialization "
         "completes")
PYPY = sys.implementation.name == "pypy"

# What each child starts with: which module it imports, and whether that
# module is complete. PLAIN selects the plain module.
PRELUDE = """
import importlib.util, json, logging, os, re, sys, threading, time
SEQUENCE, PLAIN = {sequence!r}, {plain!r}
if PLAIN:
    sys.path.insert(0, {baseline!r})

def complete(m):
    return all(k in vars(m) for k in SEQUENCE) and vars(m)["enc"] is vars(m)["PY_ENCODINGS"][-1]

def names(m):
    return sum(k in vars(m) for k in SEQUENCE)
"""


def run(fresh, code, plain=False, **kw):
    if plain and BASELINE is None:
        pytest.skip("no norvane/constants beside these tests")
    head = PRELUDE.format(sequence=list(SEQUENCE), plain=plain, baseline=str(BASELINE))
    return fresh.json(head + textwrap.dedent(code), **kw)


@pytest.mark.parametrize("plain", [False, True], ids=["module", "plain"])
def test_retry_on_the_failed_object_runs_afresh(fresh, plain):
    # A caller that keeps the module object of a failed import and executes
    # it again once the cause is gone: the second execution must run the
    # whole set-up, not report success with what the first one left.
    r = run(fresh, """
        spec = importlib.util.find_spec("norvane.constants")
        m = importlib.util.module_from_spec(spec)
        real = logging.getLogger
        def getLogger(*args):
            raise LookupError("no logger today")
        logging.getLogger = getLogger
        try:
            spec.loader.exec_module(m)
            first = None
        except LookupError as e:
            first = [str(e), names(m)]
        logging.getLogger = real
        spec.loader.exec_module(m)
        import norvane.constants as again
        # The plain module's import makes a module of its own.
        print(json.dumps([first, complete(m), m.log is real("norvane"), again is m or PLAIN]))
    """, plain=plain)
    # The failure stopped at the logger, with the three imports made.
    assert r == [["no logger today", 3], True, True, True]


@pytest.mark.parametrize("how", ["reload", "loader", "other thread"])
def test_execution_asked_for_during_set_up_is_refused(fresh, how):
    # Code the set-up runs (a patched logging.getLogger here, as a warning
    # handler could) asks for the very module object being set up to be
    # executed: through importlib.reload, through its loader, or from
    # another thread while this one waits. The half-built module must never
    # come back as a success; the import itself then completes.
    r = run(fresh, f"""
        real = logging.getLogger
        seen = {{}}
        def execute():
            m = sys.modules["norvane.constants"]
            try:
                if {how!r} == "reload":
                    importlib.reload(m)
                else:
                    m.__spec__.loader.exec_module(m)
                seen["outcome"] = ["success", names(m)]
            except ImportError as e:
                seen["outcome"] = [str(e), names(m)]
        def getLogger(*args):
            logging.getLogger = real
            if {how!r} == "other thread":
                t = threading.Thread(target=execute)
                t.start()
                t.join()
            else:
                execute()
            return real(*args)
        logging.getLogger = getLogger
        import norvane.constants as m
        print(json.dumps([seen["outcome"], complete(m), sys.modules["norvane.constants"] is m]))
    """)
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
    r = run(fresh, f"""
        import random, signal, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with a thread running is the point
        rounds = []
        for _ in range({FORK_ROUNDS}):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                try:
                    signal.alarm(60)
                    real = logging.getLogger
                    started = threading.Event()
                    def getLogger(*args):
                        started.set()
                        time.sleep(random.uniform(0, 0.02))
                        return real(*args)
                    logging.getLogger = getLogger
                    spec = importlib.util.find_spec("norvane.constants")
                    preload = threading.Thread(
                        target=lambda: spec.loader.exec_module(importlib.util.module_from_spec(spec)))
                    preload.start()
                    started.wait()
                    time.sleep(random.uniform(0, 0.02))
                    pid2 = os.fork()
                    if pid2 == 0:
                        signal.alarm(30)  # an alarm is not inherited
                        logging.getLogger = real
                        try:
                            import norvane.constants as m
                            out = "complete" if complete(m) else "half-built"
                        except BaseException as e:
                            out = type(e).__name__ + ": " + str(e)
                        os.write(w, out.encode())
                        os._exit(0)
                    os.waitpid(pid2, 0)
                    preload.join()
                finally:
                    os._exit(0)
            os.close(w)
            with os.fdopen(r, "rb") as f:
                rounds.append(f.read().decode() or "no answer")
            os.waitpid(pid, 0)
        print(json.dumps(rounds))
    """, plain=plain)
    assert r == ["complete"] * FORK_ROUNDS


@pytest.mark.skipif(not hasattr(sys, "getallocatedblocks") or PYPY, reason="needs sys.getallocatedblocks")
def test_reimport_after_success_keeps_nothing(fresh):
    # Every import after the module left sys.modules must give back what it
    # took: a server that drops and re-imports its modules would grow by a
    # block each time. Caches that fill once keep a few dozen blocks at
    # most, whatever the number of re-imports. (The plain module is no
    # yardstick here: it runs its whole body at each re-import, and the
    # host's caches keep hundreds of blocks of that before they are full.)
    r = run(fresh, """
        import gc
        def reimport(n):
            for _ in range(n):
                del sys.modules["norvane.constants"]
                import norvane.constants
        import norvane.constants
        reimport(300)
        kept = []
        for n in (300, 1200):
            gc.collect()
            before = sys.getallocatedblocks()
            reimport(n)
            gc.collect()
            kept.append(sys.getallocatedblocks() - before)
        print(json.dumps(kept))
    """)
    assert r[1] < 300, r  # a block kept per re-import keeps 1200
