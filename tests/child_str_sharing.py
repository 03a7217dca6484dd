"""The strs survey of tests/test_str_sharing.py:
python -m child_str_sharing survey BASELINE, its rows printed as JSON.

Walks the namespace in order, every str at its place: whether it is the
interned str of its text, asked with an equal str made anew (sys.intern of
the str itself would intern it when nothing equal is interned yet), and
whether it is the host's str of its one character. BASELINE "" surveys the
module, a directory holding norvane/constants.py the plain module. The
server's first imports come first.
"""
import logging  # noqa: F401
import re
import sys
import threading  # noqa: F401

from childlib import main


def survey(baseline):
    if baseline:
        sys.path.insert(0, baseline)
    import norvane.constants as m
    assert (m.__file__.endswith(".py")) == bool(baseline), m.__file__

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
    return rows


if __name__ == "__main__":
    main()
