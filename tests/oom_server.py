"""The allocation sweep's fork server: every child is forked from one process
that does nothing else, so that allocation k is the same allocation in the
sweep and when k is run again under the debugger.

Forked from the sweeping process, whose own state changes as it works (its
polling loop allocates as time goes), the server forks an intermediate that
forks the child and exits: the child is then adopted by the sweeping
process, a subreaper, which waits for it as for its own.
"""
import os
import sys

from forkloop import kill_and_reap


class ForkServer:
    """Serves child(k, path, go) in a process forked for each k: path is
    where its report goes (its stderr goes to path + ".stderr"), go the pipe
    it reads one byte from before it starts."""

    def __init__(self, child):
        import ctypes

        PR_SET_CHILD_SUBREAPER = 36
        if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        requests, self.requests = os.pipe()
        self.replies, replies = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.requests)
            os.close(self.replies)
            try:
                self.serve(child, requests, replies)
            finally:
                os._exit(0)
        os.close(requests)
        os.close(replies)

    @staticmethod
    def serve(child, requests, replies):
        import gc

        gc.disable()  # collections at fixed points only: the same state before every fork
        stream = os.fdopen(requests, "r")
        for line in iter(stream.readline, ""):
            k, path, hold = line.rstrip("\n").split("\t")
            go = os.pipe()
            if hold != "hold":
                os.write(go[1], b"x")
            gc.collect()
            inner_r, inner_w = os.pipe()
            middle = os.fork()
            if middle == 0:
                pid = os.fork()
                if pid == 0:
                    os.close(inner_r)
                    os.close(inner_w)
                    # What the child writes to stderr (the interpreter's own
                    # messages under memory pressure) goes to a file beside
                    # its report, shown only with a failure it may explain.
                    err = os.open(path + ".stderr", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    os.dup2(err, 2)
                    os.close(err)
                    gc.enable()
                    try:
                        child(int(k), path, go)
                    finally:
                        sys.stderr.flush()  # buffered on 3.8, and _exit flushes nothing
                        os._exit(0)
                os.write(inner_w, b"%d" % pid)
                os._exit(0)
            os.close(inner_w)
            os.close(go[0])
            os.close(go[1])
            pid = os.read(inner_r, 32)
            os.close(inner_r)
            # Once the intermediate has ended, the child is the sweeping
            # process's to wait for.
            os.waitpid(middle, 0)
            os.write(replies, b"%s %d\n" % (pid, go[1]))
        stream.close()

    def fork(self, k, path, hold=False):
        """Forks the child for k: its pid, and the descriptor (in the
        child) to write to when it is held until the debugger says go."""
        os.write(self.requests, ("%d\t%s\t%s\n" % (k, path, "hold" if hold else "")).encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = os.read(self.replies, 64)
            if not chunk:
                raise RuntimeError("the fork server ended")
            reply += chunk
        pid, go = reply.split()
        return int(pid), int(go)

    def close(self):
        os.close(self.requests)
        os.close(self.replies)
        os.waitpid(self.pid, 0)


def end_children():
    """Kills and reaps every child of this process, adopted ones too, until
    none is left."""
    while True:
        pids = set()
        for task in os.listdir("/proc/self/task"):
            try:
                with open("/proc/self/task/%s/children" % task) as f:
                    pids.update(int(p) for p in f.read().split())
            except OSError:
                pass
        if not pids:
            return
        kill_and_reap(pids)
