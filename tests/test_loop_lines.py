"""Inside the MySQL loop, a failure names the line the plain module names
for the same failing statement: a walk that raises after an entry whose
"mysql" is false is the for statement's (the if statement's test is done),
as it is after an entry with MySQL names; a raising walk of an entry's
aliases is the inner for statement's. Each case runs tests/walk_child.py in
fresh processes, once for the module and once for the plain module."""
import json
import os
import subprocess
import sys

import pytest
from childlib import definition_lines, plain_package
from walk_child import CASES, INNER

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "walk_child.py")


def walk(case, *args, cwd):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PYTHONPATH")}
    proc = subprocess.run([sys.executable, CHILD, case, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", [*CASES, *INNER])
def test_raising_walk_names_the_plain_modules_line(case, tmp_path):
    lines = definition_lines()
    if lines is None or plain_package() is None:
        pytest.skip("no norvane/constants and tools/ beside these tests")
    plain = walk(case, "--plain", cwd=tmp_path)
    # Where the plain module stopped: the walk of the case, not earlier.
    assert plain[:2] == ["Refused", "aliases walk" if case in INNER else "walk"], plain
    assert plain[2][0] == (lines["alias"] if case in INNER else lines["enc"]), plain
    assert walk(case, cwd=tmp_path) == plain
