"""The CPythons pyenv gives: found under `pyenv root` (or
NORVANE_PYENV_ROOT, where a session runs without pyenv on PATH). The
noxfile and the suite's cross-version tests look them up the same way.
Importing it changes nothing."""
import os
import subprocess


def pyenv_root():
    if os.environ.get("NORVANE_PYENV_ROOT"):
        return os.environ["NORVANE_PYENV_ROOT"]
    try:
        return subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return os.path.expanduser("~/.pyenv")
