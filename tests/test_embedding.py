"""An application embedding CPython: Py_Initialize, import, Py_Finalize, twice.

The module supports one runtime per process. Once the runtime that owns it is
finalized, a later import in a new runtime is refused like a second
interpreter, instead of handing back the module object of the dead runtime.
"""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

PROGRAM = Path(__file__).resolve().parent / "embed_twice.c"
# Each round's code: tests/child_embedding.py reports the import.
ROUND = "from child_embedding import report; report()"

REFUSAL = "Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    if sys.implementation.name == "pypy":
        pytest.skip("embeds CPython's runtime (Py_Initialize of libpython), which PyPy is not")
    cc = shutil.which(sysconfig.get_config_var("CC").split()[0] if sysconfig.get_config_var("CC") else "cc") \
        or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build an embedding program")
    cfg = sysconfig.get_config_var
    # Where the interpreter's own library is: a shared one in LIBDIR, or a
    # static one in LIBPL; some distributions (manylinux images) ship neither.
    found = [d for d in (cfg("LIBDIR"), cfg("LIBPL")) if d and os.path.exists(os.path.join(d, cfg("LDLIBRARY")))]
    libdir = found[0] if found else None
    if libdir is None:
        pytest.skip("this interpreter ships no library to embed it with")
    out = tmp_path_factory.mktemp("embed")
    exe = out / "embed"
    # The interpreter's own embedding flags (what python3-config --embed prints).
    cmd = [cc, str(PROGRAM), "-o", str(exe), f"-I{sysconfig.get_paths()['include']}",
           f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-lpython{cfg('LDVERSION')}",
           *cfg("LIBS").split(), *cfg("SYSLIBS").split(), *(cfg("LINKFORSHARED") or "").split()]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0, f"{' '.join(cmd)}\n{proc.stderr}"
    return exe


@pytest.mark.parametrize("malloc", [None, "debug"])
def test_second_runtime_is_refused(program, nc, tmp_path, malloc):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    # Nothing of a checkout.
    env["PYTHONHOME"] = sys.base_prefix
    # The installed module, the child beside these tests, and the interpreter's own library.
    env["PYTHONPATH"] = os.pathsep.join([str(Path(nc.__file__).parent.parent), str(PROGRAM.parent), *sys.path[1:]])
    if malloc:
        env["PYTHONMALLOC"] = malloc
    proc = subprocess.run([str(program), ROUND], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    first, second = [json.loads(line) for line in proc.stdout.splitlines()]
    assert first == ["module", "list", 85, 114, "__test__", True]
    assert second == ["refused", "ImportError", REFUSAL, False]
