"""What the tests and their child processes share: the definition sequence,
what a complete module holds, a failing threading.RLock, the entry of a
child module run by name (main), the module's source text and its
plain-Python twin, the module's entries in a traceback, where a failed
import stopped, and the line each definition's entry must name.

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


def _sequence():
    # The build's own list (tools/definition_lines.py), read as a literal:
    # running the tool would import what a child may have blocked.
    tool = os.path.join(ROOT, "tools", "definition_lines.py")
    with open(tool, encoding="utf-8") as f:
        tree = ast.parse(f.read(), tool)
    for node in tree.body:
        if isinstance(node, ast.Assign) and [getattr(t, "id", None) for t in node.targets] == ["SEQUENCE"]:
            return ast.literal_eval(node.value)
    raise LookupError(f"{tool} defines no SEQUENCE")


# The definition sequence: the names a complete import binds, in order.
SEQUENCE = _sequence()


def complete(module):
    """The module object holds every definition of the sequence, in order
    after __builtins__, and the closing __test__: what a successful import
    leaves."""
    names = list(vars(module))
    return "__builtins__" in names and names[names.index("__builtins__"):] == ["__builtins__", *SEQUENCE, "__test__"]


def has_closing(module):
    """The closing __test__ is bound, the last step's: a check that reads one
    key and allocates nothing (threads racing over the import ask it)."""
    return "__test__" in vars(module)


def bound_count(module):
    """How many names of the sequence the module binds."""
    return sum(k in vars(module) for k in SEQUENCE)


class failing_rlock:
    """threading.RLock rebound, while the block runs, to a callable raising
    a new kind(*args) at each call (one instance raised again would grow its
    traceback); restored after. The module's own call of it is then the
    failing step, a late one. before() runs ahead of each raise. Also
    usable without a block: start() and stop()."""

    def __init__(self, kind=OSError, *args, before=None):
        self.kind, self.args, self.before = kind, args or ((5, "no lock today") if kind is OSError else ()), before

    def _raise(self, *args, **kwargs):
        if self.before is not None:
            self.before()
        raise self.kind(*self.args)

    def start(self):
        import threading

        self.saved = threading.RLock
        threading.RLock = self._raise
        return self

    def stop(self):
        import threading

        threading.RLock = self.saved

    __enter__ = start

    def __exit__(self, *exc):
        self.stop()


def main():
    """A child module's entry: python -m MODULE CASE [ARG...] runs the
    module's function CASE with the arguments (each JSON) and prints its
    result as JSON, the last line of stdout."""
    import json

    child = sys.modules["__main__"]
    case, *args = sys.argv[1:]
    result = getattr(child, case.replace("-", "_"))(*map(json.loads, args))
    print(json.dumps(result), flush=True)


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
