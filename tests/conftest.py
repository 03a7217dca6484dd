import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from childlib import assert_stopped_at, step_lines  # noqa: F401  the tests' own, in one place

TESTS = str(Path(__file__).resolve().parent)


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

    @staticmethod
    def environment(env):
        full_env = dict(os.environ)
        full_env.pop("PYTHONWARNINGS", None)
        # The children and their helpers (childlib) are beside the tests.
        full_env["PYTHONPATH"] = os.pathsep.join([TESTS, *filter(None, [full_env.get("PYTHONPATH")])])
        full_env.update(env or {})
        return full_env

    def run(self, code, *, python=sys.executable, env=None, args=(), check=True):
        proc = subprocess.run(
            [python, *args, "-c", textwrap.dedent(code)],
            cwd=self.cwd, env=self.environment(env), capture_output=True, text=True, timeout=300,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
        return proc

    def child(self, module, case, *args, python=sys.executable, env=None, flags=(), **kw):
        """Runs case of the child module tests/MODULE.py (python -m MODULE
        CASE ARG..., each argument as JSON); returns the JSON it prints last."""
        cmd = [python, *flags, "-m", module, case, *(json.dumps(a) for a in args)]
        proc = subprocess.run(cmd, cwd=self.cwd, env=self.environment(env), capture_output=True, text=True,
                              timeout=300, **kw)
        if proc.returncode != 0:
            raise AssertionError(f"{' '.join(cmd[-len(args) - 3:])}: exit {proc.returncode}\n"
                                 f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
        return json.loads(proc.stdout.strip().splitlines()[-1])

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
