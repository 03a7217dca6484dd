"""The version check for real: a 3.8 build loaded by 3.8, 3.9, 3.10 and 3.11.

Needs those interpreters (pyenv's, or NORVANE_PYENV_ROOT) and CMake; run with
``python -m pytest -m cross_version``.
"""
import glob
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from test_values import SEQUENCE

pytestmark = pytest.mark.cross_version

ROOT = Path(__file__).resolve().parent.parent


def pyenv_root():
    if os.environ.get("NORVANE_PYENV_ROOT"):
        return os.environ["NORVANE_PYENV_ROOT"]
    try:
        return subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return os.path.expanduser("~/.pyenv")


def interpreter(minor):
    found = sorted(glob.glob(f"{pyenv_root()}/versions/3.{minor}.*/bin/python"),
                   key=lambda p: [int(x) for x in p.split("/")[-3].split(".")])
    if not found:
        pytest.fail(f"no CPython 3.{minor} under {pyenv_root()}")
    return found[-1]


def cmake():
    beside = Path(sys.executable).with_name("cmake")
    return str(beside) if beside.exists() else shutil.which("cmake")


@pytest.fixture(scope="module")
def build38(tmp_path_factory):
    """The module built for 3.8 with CMake directly, as norvane/constants.so."""
    tool = cmake()
    if tool is None:
        pytest.fail("cmake is needed for the cross-version tests")
    build = tmp_path_factory.mktemp("build38")
    subprocess.run([tool, "-S", str(ROOT), "-B", str(build), f"-DPython_EXECUTABLE={interpreter(8)}",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, capture_output=True)
    subprocess.run([tool, "--build", str(build), "--parallel"], check=True, capture_output=True)
    [so] = build.glob("constants*.so")
    site = tmp_path_factory.mktemp("site38")
    (site / "norvane").mkdir()
    shutil.copy(so, site / "norvane" / "constants.so")
    return site


CHILD = f"""
import importlib.util, json, sys, warnings
SEQUENCE = {SEQUENCE!r}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import norvane.constants as m
names = list(vars(m))
print(json.dumps({{
    "warnings": [[w.category.__name__, str(w.message)] for w in caught],
    "complete": names[names.index("__builtins__"):] == ["__builtins__", *SEQUENCE, "__test__"],
    "sizes": [len(m.PY_ENCODINGS), len(m.MYSQL_ENCODINGS), len(m.GUI_ENCODINGS)],
    "file": m.__file__,
}}))
"""

CHILD_AS_ERROR = f"""
import importlib.util, json, sys, warnings
SEQUENCE = {SEQUENCE!r}
warnings.simplefilter("error", RuntimeWarning)
try:
    import norvane.constants
    plain = None
except RuntimeWarning as e:
    tb, names = e.__traceback__, []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    plain = [type(e).__name__, str(e), "init norvane.constants" in names,
             "norvane.constants" in sys.modules]
spec = importlib.util.find_spec("norvane.constants")
module = importlib.util.module_from_spec(spec)
try:
    spec.loader.exec_module(module)
    direct = None
except RuntimeWarning as e:
    direct = [k for k in ["__builtins__", *SEQUENCE, "__test__"] if k in vars(module)]
warnings.simplefilter("ignore", RuntimeWarning)
import norvane.constants as m
print(json.dumps([plain, direct, len(m.MYSQL_ENCODINGS)]))
"""


def run(python, code, site):
    proc = subprocess.run([python, "-s", "-c", textwrap.dedent(code)], cwd=site,
                          capture_output=True, text=True, timeout=120,
                          env={k: v for k, v in os.environ.items() if not k.startswith("PYTHON")})
    assert proc.returncode == 0, proc.stderr
    import json
    return json.loads(proc.stdout.strip().splitlines()[-1])


MESSAGE = "compiletime version 3.8 of module 'norvane.constants' does not match runtime version {}"


@pytest.mark.parametrize("minor, runtime_text", [(8, None), (9, "3.9"), (10, "3.1"), (11, "3.1")])
def test_warning_by_runtime(build38, minor, runtime_text):
    r = run(interpreter(minor), CHILD, build38)
    assert r["file"].endswith("norvane/constants.so")
    expected = [] if runtime_text is None else [["RuntimeWarning", MESSAGE.format(runtime_text)]]
    assert r["warnings"] == expected
    assert r["complete"] and r["sizes"] == [85, 114, 85]


@pytest.mark.parametrize("minor, runtime_text", [(9, "3.9"), (10, "3.1"), (11, "3.1")])
def test_warning_as_error_fails_before_take_over(build38, minor, runtime_text):
    plain, direct, mysql = run(interpreter(minor), CHILD_AS_ERROR, build38)
    assert plain == ["RuntimeWarning", MESSAGE.format(runtime_text), False, False]
    assert direct == []
    assert mysql == 114  # the refused execution left nothing behind: a later import runs it all
