"""A child: the import with the MySQL loop's walk raising part way.

    python tests/walk_child.py CASE [--plain]

PY_ENCODINGS is rebound, at its first read (the GUI_ENCODINGS step's), to a
list of the same entries whose first walk is the list's own and whose second
(the MySQL loop's) yields the CASE's entries and then raises. With --plain
the plain module is imported instead. Prints one JSON line: the exception's
type and message, and where the import stopped ([line, step]).
"""
import json
import sys

import childlib


class Refused(Exception):
    pass


class Aliases(list):
    """An entry's aliases whose walk yields them and then raises."""

    def __iter__(self):
        yield from list.__iter__(self)
        raise Refused("aliases walk")


# CASE: the entries the MySQL loop's walk yields before it raises.
CASES = {
    "first": [],
    "after None": [{"aliases": ["x1"], "mysql": None}],
    "after an empty name": [{"aliases": ["x1"], "mysql": ""}],
    "after a MySQL name": [{"aliases": ["x1", "x2"], "mysql": "y"}],
    "after None, then a MySQL name": [{"aliases": ["x1"], "mysql": None}, {"aliases": ["x2"], "mysql": "y"}],
    "after a MySQL name, then None": [{"aliases": ["x1"], "mysql": "y"}, {"aliases": ["x2"], "mysql": None}],
}
# CASE: an entry whose own aliases' walk raises, after its MySQL names.
INNER = {
    "inside the aliases": [{"aliases": Aliases(["x1", "x2"]), "mysql": "y"}],
    "inside the aliases, after None": [{"aliases": ["x1"], "mysql": None},
                                       {"aliases": Aliases(["x2"]), "mysql": "y"}],
}


class Walk(list):
    walks = 0

    def __iter__(self):
        Walk.walks += 1
        if Walk.walks == 1:
            return list.__iter__(self)
        return self.second()

    def second(self):
        yield from TAIL
        if CASE in CASES:
            raise Refused("walk")


def main():
    global CASE, TAIL
    CASE = sys.argv[1]
    TAIL = {**CASES, **INNER}[CASE]
    if "--plain" in sys.argv[2:]:
        sys.path.insert(0, childlib.plain_package())
    childlib.at_first_read("PY_ENCODINGS", lambda ns: ns.__setitem__("PY_ENCODINGS", Walk(ns["PY_ENCODINGS"])))
    try:
        import norvane.constants  # noqa: F401
        error = None
    except Refused as e:
        error = e
    print(json.dumps([type(error).__name__, str(error), childlib.stopped(error) if error else None]))


if __name__ == "__main__":
    main()
