"""A 3.8 build on a runtime whose version text is not what it seems.

Before 3.11 the runtime's version is known only from its text
(Py_GetVersion). An embedding program defines that function itself, so the
module reads the text the test gives: the build must take the own-runtime
path (layout macros, the thread state's interpreter field) only for a text
that says exactly its own major.minor, and on any other runtime without
PyThreadState_GetInterpreter (3.8 has none) it must refuse the import
rather than walk the thread lists without the runtime's lock.
"""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

# Only a 3.8 build both reads the text and shows which path it took: its
# portable path needs PyThreadState_GetInterpreter, which 3.8 lacks.
pytestmark = pytest.mark.skipif(sys.version_info[:2] != (3, 8), reason="the 3.8 build on its own runtime")

PROGRAM = Path(__file__).resolve().parent / "embed_version_text.c"
# The code the program runs: tests/child_runtime_text.py reports the import.
CHILD = "from child_runtime_text import report; report()"

OWN = ["module", 114]
REFUSED = ["refused", "norvane.constants cannot find the interpreter of the calling thread on this runtime", False]
WARNING = "compiletime version 3.8 of module 'norvane.constants' does not match runtime version {}"

# version text, outcome, the version check's text (None: no warning)
TEXTS = [
    ("3.8.18 (default, Jan  1 2024, 00:00:00) \n[GCC 12.2.0]", OWN, None),
    ("3.8", OWN, None),
    ("3.8+", OWN, None),
    # Another runtime without the getter: refused, never walked.
    ("3.9.18 (main)", REFUSED, "3.9"),
    ("3.7.16 (default)", REFUSED, "3.7"),
    # Numbers that spill or wrap into 3.8 when read without bounds.
    ("3.264.0 (main)", REFUSED, "3.2"),
    ("3.4294967304.0", REFUSED, "3.4"),
    ("4294967299.8.0", REFUSED, None),
    ("3.0008.1", REFUSED, None),
    # A minor followed by a digit beyond the bound, or no minor at all.
    ("3.8000", REFUSED, None),
    ("3", REFUSED, None),
    ("3.", REFUSED, None),
    ("38.0", REFUSED, None),
    ("", REFUSED, None),
]


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    cfg = sysconfig.get_config_var
    cc = shutil.which((cfg("CC") or "cc").split()[0]) or shutil.which("cc")
    libdir = cfg("LIBDIR")
    if cc is None or not cfg("Py_ENABLE_SHARED"):
        pytest.skip("needs a C compiler and a shared libpython to embed")
    out = tmp_path_factory.mktemp("version-text")
    exe = out / "embed"
    cmd = [cc, str(PROGRAM), "-o", str(exe), "-rdynamic", f"-I{sysconfig.get_paths()['include']}",
           f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-lpython{cfg('LDVERSION')}", *cfg("LIBS").split()]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0, f"{' '.join(cmd)}\n{proc.stderr}"
    return exe


@pytest.mark.parametrize("text, outcome, warned", TEXTS, ids=[repr(t[0][:16]) for t in TEXTS])
def test_version_text(program, nc, tmp_path, text, outcome, warned):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONHOME"] = sys.base_prefix
    env["PYTHONPATH"] = os.pathsep.join([str(Path(nc.__file__).parent.parent), str(PROGRAM.parent), *sys.path[1:]])
    env["NORVANE_VERSION_TEXT"] = text
    proc = subprocess.run([str(program), CHILD], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    result, warnings = json.loads(proc.stdout.splitlines()[-1])
    assert result == outcome
    if outcome == OWN:
        assert warnings == ([WARNING.format(warned)] if warned else [])
