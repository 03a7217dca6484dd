"""The short children of the suite: each case is one import of the module in
a fresh process, and what it reports of it.

    python -m child_import shared_permission_list
    python -m child_import runtime_warnings          # run with -W error::RuntimeWarning
    python -m child_import linecache_after_import
    python -m child_import refused_version_pattern
    python -m child_import load_from '"/path/to/constants.so"'
"""
import sys


def shared_permission_list():
    """The three permission lists after one of them grew."""
    import norvane.constants as c

    c.dbdef_permissions.append("delete")
    return [c.querydef_permissions, c.userdef_permissions]


def runtime_warnings():
    """The RuntimeWarnings of the import."""
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import norvane.constants  # noqa: F401
    return [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


def linecache_after_import():
    """Whether linecache holds the text after a successful import, and what it holds."""
    import linecache

    import norvane.constants  # noqa: F401
    return ["norvane/constants" in linecache.cache, sorted(linecache.cache)]


def refused_version_pattern():
    """The traceback, as the traceback module prints it, of an import whose
    re.compile refuses the version pattern."""
    import re
    import traceback

    real = re.compile

    def refuse(pattern, *flags):
        if isinstance(pattern, str) and pattern.startswith("^([>=<]"):
            raise re.error("refused")
        return real(pattern, *flags)
    re.compile = refuse
    try:
        import norvane.constants  # noqa: F401
    except re.error as e:
        return traceback.format_exception(type(e), e, e.__traceback__)
    return None


def load_from(path):
    """The module loaded from the file at path: ["loaded"], or the
    ImportError's message and whether the name is left in sys.modules."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("norvane.constants", path)
    try:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return ["loaded"]
    except ImportError as e:
        return ["ImportError", str(e), "norvane.constants" in sys.modules]


if __name__ == "__main__":
    from childlib import main

    main()
