"""A throwaway MySQL-family server for a session, in its root filesystem
of tools/debian_root.py, and SIGTERM taken as SIGINT while it runs."""
import contextlib
import os
import shutil
import subprocess

import debian_root


class Server:
    """A throwaway instance of a MySQL-family server inside its root: a
    fresh data directory and its Unix socket in dir (the session's own
    temporary directory, bound into the root), no TCP port. Started by
    start(), which waits for it at most timeout seconds; stop() ends its
    whole process group and checks that nothing of it is left."""

    def __init__(self, session, name, dir, timeout=120):
        self.session, self.name, self.dir, self.timeout = session, name, dir, timeout
        self.root = debian_root.ensure(quiet=True, server=name)
        self.data, self.socket, self.log = dir / "data", dir / "mysqld.sock", dir / "server.log"
        # A Unix socket's path holds at most 107 bytes.
        if len(os.fsencode(self.socket)) > 107:
            session.error(f"the socket path {self.socket} is too long for a Unix socket (107 bytes at most)")
        self.proc = None
        mariadb = name.startswith("mariadb")
        common = ["--no-defaults", "--user=root", f"--datadir={self.data}", f"--log-error={self.log}"]
        if mariadb:
            # No host name looked up (--force: without it, 10.11 stops when
            # the host's name does not resolve, as in a root).
            self.init = ["mariadb-install-db", *common[:3], "--auth-root-authentication-method=normal",
                         "--skip-name-resolve", "--force", "--skip-test-db"]
            self.serve = ["mariadbd", *common, f"--socket={self.socket}", "--skip-networking",
                          f"--pid-file={dir / 'server.pid'}"]
        else:
            self.init = ["mysqld", *common, "--initialize-insecure"]
            # No X Protocol listener, and no directory of its own for files
            # the server writes (the root has none).
            self.serve = ["mysqld", *common, f"--socket={self.socket}", "--skip-networking", "--mysqlx=OFF",
                          "--secure-file-priv=", f"--pid-file={dir / 'server.pid'}"]

    def command(self, cmd):
        return debian_root.command(self.root, cmd, binds=[self.dir], chdir=self.dir)

    def spawn(self, cmd):
        # A process group of its own: stop() ends every process in it, and
        # the terminal's SIGINT reaches the session, which then stops it.
        with open(self.log, "ab") as log:
            return subprocess.Popen(self.command(cmd), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)

    def fail(self, what):
        try:
            tail = self.log.read_text(errors="replace").splitlines()[-15:]
        except OSError:
            tail = ["(no log)"]
        self.session.error(f"{self.name}: {what}; the last lines of {self.log}:\n" + "\n".join(tail))

    def start(self):
        import time

        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        started = time.monotonic()
        self.proc = self.spawn(self.init)
        try:
            rc = self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            self.fail(f"initializing the data directory took more than {self.timeout} s")
        self.proc = None
        if rc != 0:
            self.fail(f"initializing the data directory failed (exit {rc})")
        self.proc = self.spawn(self.serve)
        while not self.answers():
            if self.proc.poll() is not None:
                rc = self.proc.returncode
                self.proc = None
                self.fail(f"the server exited (status {rc}) before it answered")
            if time.monotonic() - started > self.timeout:
                self.stop()
                self.fail(f"no answer on {self.socket} within {self.timeout} s")
            time.sleep(0.2)
        print(f"{self.name}: answering on {self.socket} after {time.monotonic() - started:.1f} s", flush=True)

    def answers(self):
        """The server's greeting read from its socket (a packet of the
        protocol, version 10): it takes connections."""
        import socket

        if not self.socket.exists():
            return False
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            try:
                s.connect(str(self.socket))
                greeting = s.recv(5)
            except OSError:
                return False
        return len(greeting) == 5 and greeting[4] == 10

    def stop(self):
        """The server's process group ended: SIGTERM, then SIGKILL after
        30 s; an error if any process of it outlives that by 10 s."""
        import signal

        proc, self.proc = self.proc, None
        if proc is None:
            return
        # A signal meanwhile (a second ^C) is taken when the server is gone.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            self.end(proc)
            print(f"{self.name}: stopped", flush=True)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def end(self, proc):
        import signal
        import time

        for sig, wait in [(signal.SIGTERM, 30), (signal.SIGKILL, 10)]:
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                proc.poll()  # the leader reaped, and the others by init
                try:
                    os.killpg(proc.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                continue
            break
        else:
            self.session.error(f"{self.name}: processes of group {proc.pid} are still running after SIGKILL")
        proc.wait()


@contextlib.contextmanager
def stopped_on_signals():
    """SIGTERM raises in the session, as SIGINT does, so that what it
    started is stopped on the way out."""
    import signal

    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    before = signal.signal(signal.SIGTERM, interrupted)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, before)

