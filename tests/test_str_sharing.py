"""The module's strs are shared with the host's as the plain-Python module's
are: for every str reachable from the namespace, whether it is the host's
interned str of its text (and, for one character, the host's str of that
character) is the same in both, and the constant classes name
themselves and their module as a class statement does. The plain-Python
module, the source text norvane/constants, is the truth; each module is imported in a fresh
process that has imported what the server imports first."""
import sys

import pytest
from childlib import plain_package

BASELINE = plain_package()

# Walks the namespace in order, every str at its place: whether it is the
# interned str of its text, asked with an equal str made anew (sys.intern of
# the str itself would intern it when nothing equal is interned yet), and
# whether it is the host's str of its one character.
SURVEY = r"""
import json, sys
import logging, re, threading
if BASELINE:
    sys.path.insert(0, BASELINE)
import norvane.constants as m
assert (m.__file__.endswith(".py")) == bool(BASELINE), m.__file__

def shared(s):
    # The interned str of its text; and, for one character, the host's own
    # str of it (which only 3.13+ interns).
    return [sys.intern("".join([s[:1], s[1:]])) is s, len(s) == 1 and chr(ord(s)) is s]

rows = []
seen = set()

def walk(where, o):
    if type(o) is str:
        rows.append([where, o, shared(o)])
        return
    if id(o) in seen:
        return
    seen.add(id(o))
    if isinstance(o, (list, tuple)):
        for i, x in enumerate(o):
            walk("%s[%d]" % (where, i), x)
    elif isinstance(o, dict):
        for k, v in o.items():
            walk("%s key %r" % (where, k), k)
            walk("%s[%r]" % (where, k), v)
    elif isinstance(o, re.Pattern):
        walk(where + ".pattern", o.pattern)
    elif isinstance(o, type):
        rows.append([where + ".__name__ is .__qualname__", o.__name__, [o.__name__ is o.__qualname__, None]])
        rows.append([where + ".__module__ is the module's __name__", o.__module__, [o.__module__ is m.__name__, None]])
        for k, v in vars(o).items():
            if isinstance(v, (str, int)) and not k.startswith("__") or k in ("__name__", "__doc__"):
                walk("%s.%s" % (where, k), v)
        walk(where + ".__name__", o.__name__)

for k, v in vars(m).items():
    if not k.startswith("__"):
        walk(k, v)
print(json.dumps(rows))
"""


@pytest.mark.skipif(sys.implementation.name == "pypy",
                    reason="PyPy has no identity model of interned and one-character strs to compare with")
def test_strs_are_shared_as_the_plain_module_shares_them(fresh):
    if BASELINE is None:
        pytest.skip("no norvane/constants beside these tests (a copy of the suite run outside the checkout)")
    ext, plain = (fresh.json("BASELINE = %r\n" % base + SURVEY) for base in ("", BASELINE))
    # The same places, so that the comparison is place by place (the values
    # themselves are another test's: 3.13+ compilers dedent the plain
    # module's class docstrings); and both kinds among them, so that
    # agreeing means something.
    assert [r[0] for r in ext] == [r[0] for r in plain]
    assert {flags[0] for _, _, flags in plain} == {True, False}
    differ = [(where, text, e, p) for (where, text, e), (_, _, p) in zip(ext, plain) if e != p]
    assert differ == [], "(place, str, [interned, one-character str] in the extension, in the plain module)"
