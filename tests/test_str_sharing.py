"""The module's strs are shared with the host's as the plain-Python module's
are: for every str reachable from the namespace, whether it is the host's
interned str of its text (and, for one character, the host's str of that
character) is the same in both, and the constant classes name
themselves and their module as a class statement does. The plain-Python
module, the source text norvane/constants, is the truth; each module is imported in a fresh
process that has imported what the server imports first (tests/child_str_sharing.py)."""
import sys

import pytest
from childlib import plain_package

BASELINE = plain_package()


@pytest.mark.skipif(sys.implementation.name == "pypy",
                    reason="PyPy has no identity model of interned and one-character strs to compare with")
def test_strs_are_shared_as_the_plain_module_shares_them(fresh):
    if BASELINE is None:
        pytest.skip("no norvane/constants beside these tests (a copy of the suite run outside the checkout)")
    ext, plain = (fresh.child("child_str_sharing", "survey", base) for base in ("", BASELINE))
    # The same places, so that the comparison is place by place (the values
    # themselves are another test's: 3.13+ compilers dedent the plain
    # module's class docstrings); and both kinds among them, so that
    # agreeing means something.
    assert [r[0] for r in ext] == [r[0] for r in plain]
    assert {flags[0] for _, _, flags in plain} == {True, False}
    differ = [(where, text, e, p) for (where, text, e), (_, _, p) in zip(ext, plain) if e != p]
    assert differ == [], "(place, str, [interned, one-character str] in the extension, in the plain module)"
