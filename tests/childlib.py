"""What the tests and their child processes share: the definition sequence,
the module's source text and its plain-Python twin, the module's entries in
a traceback, where a failed import stopped, and the line each definition's
entry must name.

Children import it: Fresh puts this directory on their sys.path. It imports
nothing of pytest and never the module, so a child that blocks or patches
an import can still load it first.
"""
import ast
import atexit
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The module's source text: the file name of its traceback entries, and run
# as a plain Python module the truth the module is compared with.
TEXT = os.path.join(ROOT, "norvane", "constants")
FILE = "norvane/constants"
FUNCTION = "init norvane.constants"

SEQUENCE = [
    "logging", "re", "threading", "log",
    "STD_HTTP_METHODS", "EXTENSIONS", "MIME_TYPES",
    "querydef_permissions", "userdef_permissions", "dbdef_permissions",
    "RESERVED_URL_PARAMS", "PY_ENCODINGS", "GUI_ENCODINGS", "MYSQL_ENCODINGS", "enc", "alias",
    "regex_or_extensions", "regex_extension_case_insensitive", "regex_extension",
    "regex_version", "regex_name_forbidden_chars", "good_name_human_readable",
    "regex_good_name_str", "regex_good_name", "regex_all_params", "regex_excluded_params",
    "ID_MAX_LEN", "PASSWORD_MAX_LEN", "APIKEY_MAX_LEN", "DESC_MAX_LEN", "EMAIL_MAX_LEN",
    "MAX_HEADER_LEN", "DEFAULT_SEPARATOR", "ALT_SEPARATOR", "DEFAULT_WILDCARD",
    "push_pull_semaphore", "ConnectStatus", "AttrType", "TableReflectStatus",
    "USERFRIENDLY_DBTYPES", "DEFAULT_AUTH_CFG",
]

_plain_dir = []


def plain_package():
    """A directory holding norvane/constants.py, a copy of the text: on
    sys.path it makes `import norvane.constants` the plain module, a file
    module like any other. One per process, removed at its exit; None where
    the text is not beside the tests (an installed wheel's suite)."""
    if not os.path.exists(TEXT):
        return None
    if not _plain_dir:
        top = tempfile.mkdtemp(prefix="norvane-plain-")
        atexit.register(shutil.rmtree, top, True)
        os.mkdir(os.path.join(top, "norvane"))
        shutil.copyfile(TEXT, os.path.join(top, "norvane", "constants.py"))
        _plain_dir.append(top)
    return _plain_dir[0]


def entries(tb, plain_file=None, own=()):
    """The module's traceback entries, [function, line] each, walked by hand
    (the traceback module may import re, which a case blocks). With
    plain_file, the plain module's frames count as the module's entry and
    its generator's; a listcomp's frame is the host's (3.12 inlines it).
    Frames of the files in own (a child's code: "<string>", the helpers it
    imports) are kept by function name, at no line, so that the entries
    show where the child's own objects ran."""
    out = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == FILE:
            out.append([code.co_name, tb.tb_lineno])
        elif plain_file is not None and code.co_filename == plain_file:
            name = {"<module>": FUNCTION, "<genexpr>": "genexpr"}.get(code.co_name)
            if name is not None:
                out.append([name, tb.tb_lineno])
        elif code.co_filename in own:
            out.append([code.co_name, None])
        tb = tb.tb_next
    return out


def step_of(ns):
    """The step a failed import stopped in, named by the first name it binds:
    the name after the last one of the sequence that the failed namespace
    (the entry's globals) holds. None after the sequence: __test__ and the
    registration."""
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
    """Where a failed import stopped: [the line of the module's entry (of the
    plain module's frame, for it), the step], or None without an entry."""
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if (code.co_filename == FILE and code.co_name == FUNCTION
                or code.co_name == "<module>" and code.co_filename.endswith("constants.py")):
            return [tb.tb_lineno, step_of(tb.tb_frame.f_globals)]
        tb = tb.tb_next
    return None


def definition_lines():
    """{definition: line, or lines} of the text, as the build reads them
    (tools/definition_lines.py), or None without the text and the tool."""
    tool = os.path.join(ROOT, "tools", "definition_lines.py")
    if not (os.path.exists(TEXT) and os.path.exists(tool)):
        return None
    import importlib.util

    spec = importlib.util.spec_from_file_location("definition_lines", tool)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    with open(TEXT, encoding="utf-8") as f:
        return module.needed_lines(f.read())


def _flat(line):
    return set(line) if isinstance(line, list) else {line}


def step_lines(name, plain=False):
    """The lines a failure of the step binding name may report: the plain
    module's statement (any of its lines), or the lines of the module's
    definitions in that step (the statement's, and those of its members,
    displays and inner statements); None where the text is not beside the
    tests. name None (after the sequence) or "__test__" (the closing step):
    line 1 for the module."""
    if not os.path.exists(TEXT):
        return None
    if plain:
        with open(TEXT, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        for s in tree.body:
            bound = ([a.name for a in s.names] if isinstance(s, ast.Import)
                     else [s.name] if isinstance(s, ast.ClassDef)
                     else [n.id for n in ast.walk(s) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)])
            if (name or "__test__") in bound:
                return set(range(s.lineno, s.end_lineno + 1))
        raise AssertionError(f"the plain module binds no {name}")
    if name in (None, "__test__"):  # the closing step is the module's, at line 1
        return {1}
    lines = definition_lines()
    if lines is None:
        return None
    if name not in lines:
        raise AssertionError(f"no definition binds {name}")
    loop = ["enc", "enc__if", "alias", "MYSQL_ENCODINGS__item"]  # its four statements
    if name in ("enc", "alias"):
        keys = loop
    else:
        keys = [k for k in lines if (k == name or k.startswith(name + "__")) and k not in loop]
    out = set()
    for k in keys:
        out |= _flat(lines[k])
    return out


def assert_stopped_at(where, name, plain=False):
    """A child's stopped() report names the step binding name, at its line."""
    assert where is not None, "no traceback entry of the module"
    line, step = where
    assert step == name, f"stopped at {step}, not at {name} (line {line})"
    allowed = step_lines(name, plain)
    assert allowed is None or line in allowed, f"entry at line {line}, not at {sorted(allowed)} ({name})"


class Collider:
    """A key of the namespace whose hash is that of a name: every read of the
    name compares with it, and the first comparison after the name is bound
    runs action(namespace), at the moment of that read."""

    def __init__(self, target, action):
        self.target, self.action, self.state = target, action, "waiting"

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        if self.state == "waiting":
            ns = sys.modules["norvane.constants"].__dict__
            self.state = "checking"  # the check below compares with us again
            bound = self.target in ns
            self.state = "waiting"
            if bound:
                self.state = "done"
                self.action(ns)
        return False


def at_first_read(target, action):
    """Runs action(namespace) at the first read of target once it is bound:
    the collider goes in while the logger is made (step 4)."""
    import logging

    real = logging.getLogger

    def getLogger(*args):
        logging.getLogger = real
        sys.modules["norvane.constants"].__dict__[Collider(target, action)] = None
        return real(*args)
    logging.getLogger = getLogger


if HERE not in sys.path:  # what a child imports next (memcheck, oom_sweep) lies beside it
    sys.path.insert(0, HERE)
