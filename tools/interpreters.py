"""The CPythons pyenv gives, 3.8-3.13: the newest patch release of each
under `pyenv root` (or NORVANE_PYENV_ROOT, where a session runs without
pyenv on PATH). The noxfile puts them on PATH so that a fresh machine finds
them the same way; the suite's cross-version tests look them up here too.
Importing it changes nothing."""
import glob
import os
import pathlib
import shutil
import subprocess

PYTHONS = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]


def pyenv_root():
    if os.environ.get("NORVANE_PYENV_ROOT"):
        return os.environ["NORVANE_PYENV_ROOT"]
    try:
        return subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return os.path.expanduser("~/.pyenv")


def interpreter_dirs():
    def version(path):
        return [int(x) for x in pathlib.Path(path).parent.name.split(".")]

    found = {}
    for minor in PYTHONS:
        candidates = sorted(glob.glob(f"{pyenv_root()}/versions/{minor}.*/bin"), key=version)
        if candidates:
            found[minor] = candidates[-1]
    return found


def interpreter(minor):
    path = shutil.which(f"python{minor}")
    if path is None:
        raise RuntimeError(f"no CPython {minor} on PATH (pyenv root {pyenv_root()})")
    return path
