"""One forked child per failing allocation.

For k = 0, 1, 2, ... a child process is forked; it makes allocation k (and
the window - 1 after it) fail once, through _testcapi's hooks, runs the code
under test and reports. The loop ends after a run of children whose code
never reached the failing allocation: code that does not reach allocation k
does not reach any later one either.

    import forkloop

    def child(k):                      # runs in the forked child
        trial = forkloop.attempt(k, lambda: __import__("norvane.constants"))
        return {"kind": trial.kind}    # its report: anything json can write

    reports = forkloop.sweep(child)    # [report of k = 0, 1, ...], each with "k"

The parts, for callers that need only some of them:

- attempt(k, run, window=1): in the calling process (a forked child), run()
  with allocations k .. k + window - 1 failing. An Attempt: .error (the
  exception run() raised, or None), .kind ("untouched", "success", or the
  exception's class name) and .reached.
- untouched(k): the probe alone, under hooks the caller set itself: whether
  the failing allocation is still to come.
- sweep(child, ...): the loop, in the calling process. A report whose
  "kind" is "untouched" counts towards the end; a child that died by a
  signal, ended without a report, ran past the timeout or raised is
  reported as "crash" (with "signal"), "no report" (with "status"), "hang"
  or "child error" (with "message").

It never imports the module under test, nor pytest.
"""
import json
import os
import signal
import time
import traceback

# Polling the children: short enough that a job slot never idles long.
POLL = 0.001


def untouched(k):
    """Whether allocation k, counted from the hooks' setting, is still to
    come: allocates until it meets the failing one (a MemoryError) or k + 2
    rounds have passed (each round allocates at least once). Call it right
    after the code under test ended, before the hooks are removed."""
    try:
        for _ in range(k + 2):
            probe = [None] * 4
        del probe
    except MemoryError:
        return True
    return False


class Attempt:
    """One run of the code under test with allocation k failing."""

    __slots__ = ("k", "error", "reached")

    def __init__(self, k, error, reached):
        self.k, self.error, self.reached = k, error, reached

    @property
    def kind(self):
        if self.error is not None:
            return type(self.error).__name__
        return "success" if self.reached else "untouched"

    def __repr__(self):
        return "Attempt(k=%d, %s)" % (self.k, self.kind)


def attempt(k, run, window=1):
    """run() with allocations k .. k + window - 1 failing, in this process.
    An exception ends it as its outcome (the failing allocation was reached:
    without one the code succeeds); a success is probed for whether the
    failing allocation came at all. The hooks are removed before it returns."""
    import _testcapi

    _testcapi.set_nomemory(k, k + window)
    error = None
    try:
        run()
    except BaseException as e:  # noqa: BLE001  any exception is an outcome
        error = e
    try:
        reached = error is not None or not untouched(k)
    except MemoryError:  # the probe's own call met it (3.8 allocates its frame): still to come
        reached = False
    _testcapi.remove_mem_hooks()
    return Attempt(k, error, reached)


def write_report(path, report):
    with open(path, "w") as f:
        json.dump(report, f)


def run_child(child, k, path):
    """In a forked child: child(k)'s report written to path. A child that
    raises reports that as "child error"; the caller exits the process."""
    try:
        report = child(k)
    except BaseException:  # noqa: BLE001  reported, the loop goes on
        report = {"kind": "child error", "message": traceback.format_exc()[-2000:]}
    if report is not None:
        write_report(path, report)


class Forks:
    """Forks each child straight from the sweeping process: k's report goes
    to outdir/k.json."""

    def __init__(self, child, outdir):
        self.child, self.outdir = child, outdir

    def __call__(self, k):
        path = os.path.join(self.outdir, "%d.json" % k)
        pid = os.fork()
        if pid == 0:
            try:
                run_child(self.child, k, path)
            finally:
                os._exit(0)
        return pid, path


def read_report(k, path, status):
    """A child's result once it has ended with status: its report, or what
    its end says instead."""
    if os.WIFSIGNALED(status):
        return {"k": k, "kind": "crash", "signal": os.WTERMSIG(status),
                "problems": ["signal %d" % os.WTERMSIG(status)]}
    if not os.path.exists(path):
        return {"k": k, "kind": "no report", "status": os.WEXITSTATUS(status),
                "problems": ["exit %d without a report" % os.WEXITSTATUS(status)]}
    with open(path) as f:
        report = json.load(f)
    report["k"] = k
    return report


def _collect_and_remove(k, path, status):
    try:
        return read_report(k, path, status)
    finally:
        if os.path.exists(path):
            os.unlink(path)


def kill_and_reap(pids):
    """Each of pids (children of this process) killed and waited for; one
    already gone is passed over."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in pids:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


def untouched_run(stop_after):
    """The usual end: the last stop_after results all untouched."""
    def done(results):
        return len(results) >= stop_after and all(r.get("kind") == "untouched" for r in results[-stop_after:])
    return done


def sweep(child=None, *, jobs=1, stop_after=1, done=None, timeout=None, limit=None, start=0, spawn=None,
          collect=None, outdir=None):
    """The results of k = start, start + 1, ..., in order, each from a child
    of its own, up to jobs at once.

    child(k) runs in the forked child and returns its report (spawn=None).
    The loop ends when done(results) holds for the results so far, k from
    start up (by default: the last stop_after are untouched), or after k =
    limit - 1; the children of later k still running are killed.

    spawn(k) -> (pid, path) starts k's child some other way (a fork server);
    collect(k, path, status) -> result reads it after its end (by default
    read_report, then path is removed). outdir holds the reports (by
    default a directory of the loop's own, removed after it). A child still
    running after timeout seconds is killed and counted as a "hang"."""
    import shutil
    import tempfile

    own_dir = None
    if spawn is None:
        if outdir is None:
            outdir = own_dir = tempfile.mkdtemp(prefix="forkloop-")
        spawn = Forks(child, outdir)
    collect = collect or _collect_and_remove
    done = done or untouched_run(stop_after)
    results = {}
    running = {}  # pid -> (k, path, started)
    ordered = []  # the results of start .. start + len(ordered) - 1: each k below has one
    next_k = start
    finished = False
    try:
        while not finished and not (limit is not None and start + len(ordered) >= limit):
            while len(running) < jobs and (limit is None or next_k < limit):
                pid, path = spawn(next_k)
                running[pid] = (next_k, path, time.monotonic())
                next_k += 1
            ended = []
            for pid in list(running):
                p, status = os.waitpid(pid, os.WNOHANG)
                if p:
                    ended.append((pid, status))
            if not ended:
                if timeout is not None:
                    now = time.monotonic()
                    for p, (k, _, started) in running.items():
                        if now - started > timeout and k not in results:
                            os.kill(p, signal.SIGKILL)
                            results[k] = {"k": k, "kind": "hang", "problems": ["no end after %ss" % timeout]}
                time.sleep(POLL)
                continue
            for pid, status in ended:
                k, path, _ = running.pop(pid)
                result = collect(k, path, status)
                if k in results:  # a hang, killed: what its end left adds to it
                    for key, value in result.items():
                        results[k].setdefault(key, value)
                else:
                    results[k] = result
            while not finished and start + len(ordered) in results:
                ordered.append(results[start + len(ordered)])
                finished = done(ordered)
    finally:
        kill_and_reap(list(running))
        if own_dir is not None:
            shutil.rmtree(own_dir, ignore_errors=True)
    return ordered
