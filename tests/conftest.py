import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


def pytest_configure(config):
    # Without the module installed every test would fail or error on its own;
    # one line says why instead.
    if importlib.util.find_spec("norvane.constants") is None:
        raise pytest.UsageError("norvane.constants is not installed for %s: run pip install \".[test]\" in the "
                                "source tree first (or install a wheel), then python -m pytest" % sys.executable)


def load_tool(name):
    """tools/NAME.py as a module. Where the tools are not beside the tests (an
    installed wheel's), the calling test module is skipped."""
    script = Path(__file__).resolve().parent.parent / "tools" / (name + ".py")
    if not script.exists():
        pytest.skip("the tools are not beside these tests (an installed wheel)", allow_module_level=True)
    spec = importlib.util.spec_from_file_location(name, script)
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    return tool


class Fresh:
    """Runs code in a fresh interpreter: initialization happens once per process."""

    def __init__(self, cwd):
        self.cwd = cwd

    def run(self, code, *, python=sys.executable, env=None, args=(), check=True):
        full_env = dict(os.environ)
        full_env.pop("PYTHONWARNINGS", None)
        full_env.update(env or {})
        proc = subprocess.run(
            [python, *args, "-c", textwrap.dedent(code)],
            cwd=self.cwd, env=full_env, capture_output=True, text=True, timeout=300,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
        return proc

    def json(self, code, **kw):
        """Runs code that prints one JSON document as its last line; returns it."""
        proc = self.run(code, **kw)
        return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.fixture
def fresh(tmp_path):
    # A directory of its own, so that no source checkout shadows the installed module.
    return Fresh(str(tmp_path))


@pytest.fixture(scope="session")
def nc():
    import sysconfig

    import norvane.constants

    # The installed module, never a stray build in a checkout's norvane/.
    installed = [os.path.realpath(sysconfig.get_paths()[k]) for k in ("platlib", "purelib")]
    where = os.path.realpath(norvane.constants.__file__)
    assert any(where.startswith(p + os.sep) for p in installed), f"{where} is not installed in {installed}"
    return norvane.constants


# Where a failed import stopped, as a child reports it: stopped(error) gives
# the line of the module's traceback entry (of the plain module's frame, for
# it) and the step that was running, named by the first name it binds: the
# name after the last one of the sequence that the failed namespace (the
# entry's globals) holds, as step_of(namespace) gives it. None after the
# sequence: __test__ and the registration. The child's code starts with it
# (it needs SEQUENCE).
STOPPED = """
def step_of(ns):
    names = SEQUENCE + ["__test__"]
    bound = [i for i, n in enumerate(names) if n in ns]
    after = max(bound) + 1 if bound else 0
    step = names[after] if after < len(names) else None
    # The MySQL loop binds enc and alias before its first store: it ran
    # until its table was full.
    table = ns.get("MYSQL_ENCODINGS")
    if step == "regex_or_extensions" and not (type(table) is dict and len(table) == 114):
        return "enc"
    return step

def stopped(error):
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if (code.co_filename == "norvane/constants" and code.co_name == "init norvane.constants"
                or code.co_name == "<module>" and code.co_filename.endswith("constants.py")):
            return [tb.tb_lineno, step_of(tb.tb_frame.f_globals)]
        tb = tb.tb_next
    return None
"""

ROOT = Path(__file__).resolve().parent.parent


def step_lines(name, plain=False):
    """The lines a failure of the step binding name may report: the plain
    module's statement, or the module's step as the sources record it (None
    where the sources are not beside the tests); name None: after the
    sequence, line 1 for the module."""
    if plain:
        import ast

        tree = ast.parse((ROOT / "bench" / "baseline" / "norvane" / "constants.py").read_text())
        for s in tree.body:
            bound = ([a.name for a in s.names] if isinstance(s, ast.Import)
                     else [s.name] if isinstance(s, ast.ClassDef)
                     else [n.id for n in ast.walk(s) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)])
            if (name or "__test__") in bound:
                return set(range(s.lineno, s.end_lineno + 1))
        raise AssertionError(f"the plain module binds no {name}")
    if name is None:
        return {1}
    if not (ROOT / "norvane" / "constants.cpp").exists():
        return None
    import oom_sweep

    for _, names, lines, binds, _ in oom_sweep.step_lines():
        if name in names:
            return {binds[name]} if name in binds else set(lines)
    raise AssertionError(f"no step binds {name}")


def assert_stopped_at(where, name, plain=False):
    """A child's stopped() report names the step binding name, at its line."""
    assert where is not None, "no traceback entry of the module"
    line, step = where
    assert step == name, f"stopped at {step}, not at {name} (line {line})"
    allowed = step_lines(name, plain)
    assert allowed is None or line in allowed, f"entry at line {line}, not at {sorted(allowed)} ({name})"
