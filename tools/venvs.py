"""The sessions' venvs: a fresh one of a host interpreter (Venv) or of one
of a root filesystem's (RootVenv), and commands run in it; and the venvs
of the other platforms' interpreters, by session name."""
import os
import pathlib
import shutil
import sys

import debian_root
from session_matrix import PYPY_NAMES, pypy_name

ROOT = pathlib.Path(__file__).resolve().parent.parent
PINS = str(ROOT / ".ci" / "pins.txt")


class Venv:
    """A fresh venv of one interpreter in the session's own directory, and
    commands run in it ("python" is the venv's), from chdir (the project by
    default). The sessions use it alike whether the interpreter is the
    host's or the root filesystem's (RootVenv)."""

    def __init__(self, session, python, *install, name=None):
        self.session = session
        self.dir = pathlib.Path(session.create_tmp()).resolve() / f"venv-{name or python}"
        self.python = python  # until the venv exists
        shutil.rmtree(self.dir, ignore_errors=True)
        self.run(python, "-m", "venv", str(self.dir))
        self.python = str(self.dir / "bin" / "python")
        if install:
            self.run("python", "-m", "pip", "install", "-q", "-c", PINS, *install)

    def path(self, rest):
        return f"{self.dir}/bin:{rest}"

    def command(self, cmd):
        # nox looks programs up on its own PATH, never on the one passed.
        return [self.python if cmd[0] == "python" else cmd[0], *cmd[1:]]

    def run(self, *cmd, env=None, silent=False, binds=(), chdir=None):
        env = dict(env or {}, PATH=self.path(os.environ["PATH"]))
        with self.session.chdir(chdir or ROOT):
            return self.session.run(*self.command(cmd), env=env, external=True, silent=silent)


class RootVenv(Venv):
    """A Venv of one of the root filesystem's interpreters; the project, the
    venv and each of binds are visible inside at the same paths. arch and
    suite name the root (the host's sid root by default)."""

    def __init__(self, session, python, *install, name=None, arch=debian_root.HOST_ARCH, suite=debian_root.SUITE,
                 server=None):
        self.where = ["--server", server] if server else ["--arch", arch, "--suite", suite]
        debian_root.ensure(quiet=True, arch=arch, suite=suite, server=server)
        super().__init__(session, python, *install, name=name)

    def run(self, *cmd, env=None, silent=False, binds=(), chdir=None):
        line = [sys.executable, debian_root.__file__, *self.where, "run", "--chdir", str(chdir or ROOT)]
        for b in [ROOT, *binds]:
            line += ["--bind", str(b)]
        for k, v in dict(env or {}, PATH=self.path(debian_root.DEFAULT_PATH)).items():
            line += ["--env", f"{k}={v}"]
        return self.session.run(*line, "--", *self.command(cmd), external=True, silent=silent)


def foreign_venv(session, arch, minor):
    """A fresh venv of Debian's CPython minor of arch, in its root."""
    return RootVenv(session, f"python{minor}", name=f"{arch}-{minor}", arch=arch,
                    suite=debian_root.suite_of(arch, f"python{minor}"))


def pypy_venv(session, arch, suite):
    """A fresh venv of Debian's PyPy of suite for arch, in its root."""
    return RootVenv(session, "pypy3", name=pypy_name(arch, suite), arch=arch, suite=suite)


def foreign(session, name):
    """The venv of a platform session's name ("aarch64-3.14", "pypy-sid")."""
    if name in PYPY_NAMES:
        return pypy_venv(session, *PYPY_NAMES[name])
    return foreign_venv(session, *name.split("-", 1))
