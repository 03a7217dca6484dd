"""The stub against the module (stubtest) and against typed code (mypy)."""
import importlib.util
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
pytestmark = [pytest.mark.same_everywhere,
              pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")]


def mypy(*args, cwd):
    # Run away from the source tree, so that the installed package (its stub
    # and marker) is what the checkers see.
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--python-version",
                           "%d.%d" % sys.version_info[:2], *args], cwd=cwd, capture_output=True, text=True)


def test_stubtest_finds_nothing(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "norvane.constants"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typed_consumer_passes_strict(tmp_path):
    proc = mypy("--strict", os.path.join(HERE, "typing", "typed_consumer.py"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_every_wrong_use_is_reported(tmp_path):
    path = os.path.join(HERE, "typing", "typed_misuse.py")
    with open(path) as f:
        wrong = {i for i, line in enumerate(f, 1) if "# wrong" in line}
    proc = mypy(path, cwd=tmp_path)
    reported = {int(m.group(1)) for m in re.finditer(r"typed_misuse\.py:(\d+): error", proc.stdout)}
    assert reported == wrong, proc.stdout
