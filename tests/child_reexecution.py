"""The re-execution children of tests/test_reexecution.py:
python -m child_reexecution CASE [ARG...], its report printed as JSON.

A case given a baseline (a directory holding norvane/constants.py) runs the
plain module instead. logging, re and threading are imported first, as a
server has them.
"""
import importlib
import importlib.util
import logging
import os
import re  # noqa: F401  imported first, as a server has it
import sys
import threading
import time

from childlib import bound_count, complete, main


def use(baseline):
    if baseline is not None:
        sys.path.insert(0, baseline)


def whole(m):
    """complete(), and the last catalogue entry is the loop's last enc: the
    set-up ran to its end in this execution."""
    return complete(m) and vars(m)["enc"] is vars(m)["PY_ENCODINGS"][-1]


def retry_on_failed_object(baseline):
    # A caller keeps the module object of a failed import and executes it
    # again once the cause is gone.
    use(baseline)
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
        first = [str(e), bound_count(m)]
    logging.getLogger = real
    spec.loader.exec_module(m)
    import norvane.constants as again
    # The plain module's import makes a module of its own.
    return [first, whole(m), m.log is real("norvane"), again is m or baseline is not None]


def asked_during_set_up(how):
    # Code the set-up runs (getLogger) asks for the module object being set
    # up to be executed: by reload, by its loader, or from another thread.
    real = logging.getLogger
    seen = {}

    def execute():
        m = sys.modules["norvane.constants"]
        try:
            if how == "reload":
                importlib.reload(m)
            else:
                m.__spec__.loader.exec_module(m)
            seen["outcome"] = ["success", bound_count(m)]
        except ImportError as e:
            seen["outcome"] = [str(e), bound_count(m)]

    def getLogger(*args):
        logging.getLogger = real
        if how == "other thread":
            t = threading.Thread(target=execute)
            t.start()
            t.join()
        else:
            execute()
        return real(*args)
    logging.getLogger = getLogger
    import norvane.constants as m
    return [seen["outcome"], whole(m), sys.modules["norvane.constants"] is m]


def forked_during_other_threads_set_up(baseline, rounds_wanted):
    # One thread preloads the module while another forks, at a random moment
    # of the set-up; the grandchild imports the module itself.
    import random
    import signal
    import warnings
    use(baseline)
    warnings.simplefilter("ignore", DeprecationWarning)  # forking with a thread running is the point
    rounds = []
    for _ in range(rounds_wanted):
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
                        out = "complete" if whole(m) else "half-built"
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
    return rounds


def reimport_keeps_nothing():
    import gc

    def reimport(n):
        for _ in range(n):
            del sys.modules["norvane.constants"]
            import norvane.constants  # noqa: F401, F811
    import norvane.constants  # noqa: F401
    reimport(300)
    kept = []
    for n in (300, 1200):
        gc.collect()
        before = sys.getallocatedblocks()
        reimport(n)
        gc.collect()
        kept.append(sys.getallocatedblocks() - before)
    return kept


if __name__ == "__main__":
    main()
