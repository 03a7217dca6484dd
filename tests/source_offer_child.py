"""A child of test_source_offer: one failed import (or two) of the module or
of the plain module, with a row's hostile host, and what its traceback's
printing shows.

    python source_offer_child.py MODE ROW [SITE]

MODE is "ours" (the copy of the installed package in SITE, on sys.path),
"path" (the same copy loaded from its path, SITE on no search path) or
"plain" (the plain module, a copy of the text). The re module refuses the
pattern of regex_name_forbidden_chars; just before, the row's at_failure(ns) runs, and from then
until the import has raised the child records every module imported and
every file opened. Prints one JSON document: a report per failure.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
from childlib import FILE, entries, plain_package  # noqa: E402

# The installed text's name beside the module.
INSTALLED_TEXT = "constants.txt"
# The failing definition's pattern: the one after regex_version.
REFUSED = "[^a-zA-Z0-9_-]"
FAILING = b"regex_name_forbidden_chars = "

MODE, ROW = sys.argv[1], sys.argv[2]
SITE = sys.argv[3] if len(sys.argv) > 3 else plain_package()
PACKAGE = os.path.join(SITE, "norvane")
TEXT = os.path.join(PACKAGE, "constants.py" if MODE == "plain" else INSTALLED_TEXT)
PLAIN_FILE = os.path.join(PACKAGE, "constants.py") if MODE == "plain" else None

recording = []  # [modules before, opens] while the failure path runs
real_open_probe = os.path.join(PACKAGE, "__probe__")


def audit(event, args):
    if recording and event == "open":
        recording[0][1].append(str(args[0]))


sys.addaudithook(audit)


def edit_text(change):
    """Rewrites the text with change(bytes) -> bytes."""
    with open(TEXT, "rb") as f:
        data = f.read()
    with open(TEXT, "wb") as f:
        f.write(change(data))


def at_line(n, change):
    """change applied to line n (1-based, its bytes without the end)."""
    def edit(data):
        lines = data.split(b"\n")
        lines[n - 1] = change(lines[n - 1])
        return b"\n".join(lines)
    return edit


def first_blank_line():
    with open(TEXT, "rb") as f:
        lines = f.read().split(b"\n")
    return next(i + 1 for i, line in enumerate(lines) if not line.strip())


def failing_line():
    """The failing definition's line in the text."""
    with open(TEXT, "rb") as f:
        lines = f.read().split(b"\n")
    return next(i + 1 for i, line in enumerate(lines) if line.startswith(FAILING))


class Row:
    """A row's host: setup() before the first import, at_failure(ns) at each
    refusal, restore() before each printing, between() after the first
    failure of a row that fails twice."""
    twice = False

    def setup(self):
        pass

    def at_failure(self, ns):
        pass

    def restore(self):
        pass


def row(name):
    def register(cls):
        ROWS[name] = cls
        return cls
    return register


ROWS = {}


@row("the failure as it is")
class Plain(Row):
    pass


@row("NUL in __file__")
class NulFile(Row):
    def at_failure(self, ns):
        ns["__file__"] = os.path.join(PACKAGE, "x\0y", os.path.basename(ns["__file__"]))


@row("a byte that is not UTF-8 in the text")
class NotUtf8(Row):
    def at_failure(self, ns):
        edit_text(at_line(1, lambda line: line + b"  # \xff"))


@row("a form feed on a blank line of the text")
class FormFeed(Row):
    def at_failure(self, ns):
        edit_text(at_line(first_blank_line(), lambda line: b"\x0c"))


@row("U+2028 in the text's docstring")
class LineSeparator(Row):
    def at_failure(self, ns):
        edit_text(at_line(1, lambda line: line + " \u2028".encode()))


@row("the text edited between two failures")
class Edited(Row):
    twice = True

    def between(self):
        edit_text(at_line(failing_line(), lambda line: line + b"  # edited"))


@row("the text edited before the first failure's printing")
class EditedFirst(Row):
    def at_failure(self, ns):
        edit_text(at_line(failing_line(), lambda line: line + b"  # edited"))


@row("the text gone")
class Gone(Row):
    def at_failure(self, ns):
        os.rename(TEXT, TEXT + ".away")


@row("the external loaders missing from sys.modules")
class NoLoaders(Row):
    def setup(self):
        # importlib.machinery and its kin, which a host may not have
        # imported, are not there either.
        for name in list(sys.modules):
            if name == "importlib" or name.startswith("importlib.") or name == "_frozen_importlib_external":
                del sys.modules[name]


@row("ModuleSpec returning None")
class NoSpec(Row):
    def at_failure(self, ns):
        import _frozen_importlib

        self.real = _frozen_importlib.ModuleSpec
        _frozen_importlib.ModuleSpec = lambda *a, **k: None

    def restore(self):
        import _frozen_importlib

        _frozen_importlib.ModuleSpec = self.real


@row("linecache not imported")
class NoLinecache(Row):
    def at_failure(self, ns):
        import linecache

        self.linecache = linecache
        sys.modules["linecache"] = None

    def restore(self):
        sys.modules["linecache"] = self.linecache


@row("linecache.cache rebound to another dict")
class OtherCache(Row):
    def at_failure(self, ns):
        import linecache

        linecache.cache = dict(linecache.cache)


@row("linecache.cache deleted")
class NoCache(Row):
    def at_failure(self, ns):
        import linecache

        self.cache = linecache.cache
        del linecache.cache

    def restore(self):
        import linecache

        linecache.cache = self.cache


@row("linecache.cache a mapping that is no dict")
class MappingCache(Row):
    def at_failure(self, ns):
        import collections
        import linecache

        self.cache = linecache.cache
        linecache.cache = collections.UserDict(linecache.cache)

    def restore(self):
        import linecache

        linecache.cache = self.cache


@row("linecache.getlines raising until the printing")
class GetlinesRaising(Row):
    def at_failure(self, ns):
        import linecache

        def getlines(*a, **k):
            raise KeyboardInterrupt

        self.real = linecache.getlines
        linecache.getlines = getlines

    def restore(self):
        import linecache

        linecache.getlines = self.real


@row("__file__ missing")
class NoFile(Row):
    def at_failure(self, ns):
        del ns["__file__"]


@row("__file__ bytes")
class BytesFile(Row):
    def at_failure(self, ns):
        ns["__file__"] = os.fsencode(ns["__file__"])


@row("__file__ a str subclass")
class SubclassFile(Row):
    def at_failure(self, ns):
        class Path(str):
            def __add__(self, other):
                raise AssertionError("called")

            def rfind(self, *a):
                raise AssertionError("called")

        ns["__file__"] = Path(ns["__file__"])


@row("__file__ without a directory")
class BareFile(Row):
    def at_failure(self, ns):
        ns["__file__"] = os.path.basename(ns["__file__"])


@row("__file__ in a directory that does not exist")
class NowhereFile(Row):
    def at_failure(self, ns):
        ns["__file__"] = "/nowhere/norvane/" + os.path.basename(ns["__file__"])


def printed_under(text, files):
    """The line printed under each entry of the module's in a formatted
    traceback ("" for none)."""
    lines = text.splitlines()
    heads = tuple('  File "%s", line ' % f for f in files)
    return [lines[i + 1].strip() if i + 1 < len(lines) and lines[i + 1].startswith("    ") else ""
            for i, line in enumerate(lines) if line.startswith(heads)]


def fail_once(host):
    import re
    import warnings

    real = re.compile

    def compile(p, *a):
        if p == REFUSED:
            host.at_failure(sys.modules["norvane.constants"].__dict__)
            error = re.error("refused")
            recording.append([set(sys.modules), []])
            raise error
        return real(p, *a)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        re.compile = compile
        try:
            if MODE == "path":
                import importlib.util

                name = [n for n in os.listdir(PACKAGE) if n.startswith("constants.") and n.endswith(".so")][0]
                spec = importlib.util.spec_from_file_location("norvane.constants", os.path.join(PACKAGE, name))
                module = importlib.util.module_from_spec(spec)
                sys.modules[spec.name] = module  # as an import has it while the module runs
                try:
                    spec.loader.exec_module(module)
                finally:
                    sys.modules.pop(spec.name, None)
            else:
                import norvane.constants  # noqa: F401
            error = None
        except Exception as e:
            error = e
        finally:
            re.compile = real
            window = recording.pop() if recording else [set(sys.modules), []]
        modules = sorted(set(sys.modules) - window[0])
        opens = window[1]
        host.restore()
        import traceback

        try:
            text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
            format_error = None
        except Exception as e:
            text, format_error = "", "%s: %s" % (type(e).__name__, e)
    files = [FILE] + ([PLAIN_FILE] if PLAIN_FILE else [])
    return {
        "error": [type(error).__name__, str(error)] if error else None,
        "entries": entries(error.__traceback__, PLAIN_FILE) if error else [],
        "printed": printed_under(text, files),
        "format_error": format_error,
        "warnings": ["%s: %s" % (w.category.__name__, w.message) for w in caught],
        "imported": modules,
        "opened": opens,
    }


def main():
    host = ROWS[ROW]()
    line = failing_line() if os.path.exists(TEXT) else None
    # The audit hook sees this process's opens.
    recording.append([set(), []])
    try:
        open(real_open_probe, "rb")
    except OSError:
        pass
    probe_seen = recording.pop()[1] == [real_open_probe]
    if MODE == "plain":
        sys.path.insert(0, SITE)
    elif MODE == "ours":
        sys.path.insert(0, SITE)
    host.setup()
    reports = [fail_once(host)]
    if host.twice:
        host.between()
        reports.append(fail_once(host))
    print(json.dumps({"reports": reports, "audited": probe_seen,
                      "failing_line": line}), flush=True)


if __name__ == "__main__":
    main()
