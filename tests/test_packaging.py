"""What the packaging configuration selects."""
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_cibuildwheel_builds_exactly_what_is_tested():
    if importlib.util.find_spec("cibuildwheel") is None or not (ROOT / "pyproject.toml").exists():
        pytest.skip("needs cibuildwheel, which the wheels session installs, and the source tree")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    proc = subprocess.run([sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", "linux",
                           str(ROOT)],
                          capture_output=True, text=True, env=env, cwd=ROOT)
    assert proc.returncode == 0, proc.stderr
    # 3.8 is tested here too, but current cibuildwheel no longer builds it;
    # the other architectures only for Debian's interpreters tested there,
    # PyPy 3.11 on x86_64 and aarch64; no musllinux, no free-threaded build.
    expected = {f"cp3{m}-manylinux_x86_64" for m in (9, 10, 11, 12, 13, 14, 15)}
    expected |= {"pp311-manylinux_x86_64", "pp311-manylinux_aarch64"}
    expected |= {f"cp3{m}-manylinux_aarch64" for m in (9, 11, 13, 14, 15)}
    expected |= {f"cp3{m}-manylinux_i686" for m in (11, 13, 14, 15)}
    expected |= {f"cp3{m}-manylinux_s390x" for m in (11, 13, 14, 15)}
    found = proc.stdout.split()
    assert len(found) == len(set(found)) and set(found) == expected, found
