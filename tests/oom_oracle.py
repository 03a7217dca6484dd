"""The allocation sweep's oracle: what a correct failure of the import under
memory pressure looks like.

For one child (judge): an exception, never the module's SystemError; at
most one traceback entry of the module, a "genexpr" entry only beneath it
at the same line, at a line of the step that was running; and no
incomplete module left in the module table. Over the whole sweep
(line_problems_of_sweep): the lines the failures inside a definition name,
compared with the lines the plain module names for the same statements.
"""
import ast
import re
import sys

import childlib
from childlib import entries

FILE = childlib.FILE
FUNCTION = childlib.FUNCTION
# The eval loop's report of a Python function whose frame could not be made
# under memory pressure and which returned without an exception set.
HOST_SYSTEM_ERROR = re.compile(r"(<function \S+ at 0x[0-9a-f]+> returned NULL without setting an exception"
                               r"|PyEval_EvalFrameEx returned NULL without setting an error)$")
CLASSES = ["ConnectStatus", "AttrType", "TableReflectStatus"]
# The walked tables' sizes: a walk cut short and swallowed leaves every
# name bound and a table short.
TABLE_SIZES = {"MYSQL_ENCODINGS": 114, "GUI_ENCODINGS": 85}


def tables_full(m):
    """The walked tables hold every entry."""
    return all(len(getattr(m, name)) == size for name, size in TABLE_SIZES.items())


def sound(m):
    """A module the import may hand out: every definition in order, and its
    tables full."""
    return childlib.complete(m) and tables_full(m)


def entry_line_problems(error):
    """The module's entry must name the failing definition's line: one of
    the lines of the step that was running (the first name still unbound,
    as childlib.step_of reads the namespace, the entry's globals): its
    statement's, or that of a member, an inner display or an inner
    statement of the loop; line 1 for the set-up and after the sequence.
    (step, line, problems)."""
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == FILE and code.co_name == FUNCTION:
            step = childlib.step_of(tb.tb_frame.f_globals)
            allowed = childlib.step_lines(step)
            if step == "logging":
                allowed = allowed | {1}  # registration and the import of logging leave the same namespace
            problems = []
            if tb.tb_lineno not in allowed:
                problems.append("entry at line %d in %s, not at %s" % (tb.tb_lineno, step or "the set-up",
                                                                       sorted(allowed)))
            return step, tb.tb_lineno, problems
        tb = tb.tb_next
    return None, None, []


def judge(error):
    """The report of one failed import (error, still in flight: the module
    table as it left it): its kind, entries, step and line, and problems;
    host_fault names a SystemError that is the interpreter's own."""
    problems = []
    kind = type(error).__name__
    host_fault = None
    tb = error.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    innermost = tb.tb_frame.f_code.co_filename if tb is not None else None
    del tb
    if isinstance(error, SystemError):
        if innermost not in (None, FILE) or HOST_SYSTEM_ERROR.match(str(error)):
            # The interpreter's own: raised by its eval loop while it ran
            # its own Python code (a C function there returned NULL with
            # no exception set), or a Python function whose frame could
            # not be made.
            host_fault = "SystemError: %s" % error
        else:
            problems.append("SystemError: %s" % error)
    found = entries(error.__traceback__)
    names = [n for n, _ in found]
    if names.count(FUNCTION) > 1:
        problems.append("more than one module entry: %r" % found)
    if "genexpr" in names:
        i = names.index("genexpr")
        if i == 0 or found[i - 1][0] != FUNCTION or found[i - 1][1] != found[i][1]:
            problems.append("genexpr entry not beneath the module entry: %r" % found)
    if set(names) - {FUNCTION, "genexpr"}:
        problems.append("unexpected entries: %r" % found)
    step, line, wrong_line = entry_line_problems(error)
    problems += wrong_line
    if "norvane.constants" in sys.modules and not sound(sys.modules["norvane.constants"]):
        problems.append("incomplete module left in the module table")
    return {"kind": kind, "entries": found, "problems": problems, "step": step, "line": line,
            "message": str(error)[:200], "innermost": innermost, "host_fault": host_fault}


def _statements():
    with open(childlib.TEXT, encoding="utf-8") as f:
        return ast.parse(f.read()).body


def quiet_members():
    """{class: [member]} of the members of the constant classes whose store
    makes no object, read from the text: a small int (the host's own
    objects) under a name that an earlier class's member made already (the
    name cache hands it out again). Only the class namespace's growth could
    fail there, and need not."""
    made, quiet = set(), {}
    for node in _statements():
        if not (isinstance(node, ast.ClassDef) and node.name in CLASSES):
            continue
        for s in node.body:
            if isinstance(s, ast.Assign) and isinstance(s.targets[0], ast.Name):
                name, value = s.targets[0].id, s.value
                small = isinstance(value, ast.Constant) and type(value.value) is int and -5 <= value.value <= 256
                if small and name in made:
                    quiet.setdefault(node.name, []).append(name)
                made.add(name)
    return quiet


def class_line_problems(results, lines):
    """Every line of a constant class (its own, and each member's) is named
    by some failure inside it: a member that recorded no line of its own
    would leave its line unnamed. Its first failures (making the namespace)
    and its last (calling type, binding the class) name the class's own
    line. Each problem goes to the first failure of its class."""
    quiet = quiet_members()
    for cls in CLASSES:
        declaration = [lines[cls]]
        members = sorted(v for k, v in lines.items() if k.startswith(cls + "__"))
        inside = [r for r in results if r.get("step") == cls]
        seen = {r["line"] for r in inside}
        # Each member is named, in order, first and last the class's own
        # line; a member that makes no object (see quiet_members) may
        # never fail.
        named = [r["line"] for r in inside if r["line"] in members]
        must = set(members) - {lines[cls + "__" + m] for m in quiet.get(cls, ())}
        if inside and not (seen <= set(members) | set(declaration) and named == sorted(named) and must <= seen
                           and inside[0]["line"] in declaration and inside[-1]["line"] in declaration):
            inside[0]["problems"].append("%s: entries name lines %s (first %d, last %d), not the class's (%s) "
                                         "first and last and each member's %s between"
                                         % (cls, sorted(seen), inside[0]["line"], inside[-1]["line"], declaration,
                                            members))


# The instructions that make a display's object: where the plain module
# fails when its allocation does.
BUILDS = {"BUILD_LIST", "BUILD_MAP", "BUILD_CONST_KEY_MAP", "BUILD_SET"}


def display_lines():
    """{definition: (its line, the lines of its displays)} for each
    definition whose statement spans several lines and binds one name to a
    display: the lines the plain module's failures name while it is made,
    each display failing at its own line (its opening bracket's) and the
    store at the statement's. Read from the text; on an interpreter whose
    instructions carry their expression's line (3.11 on) also from the
    plain module's own code, which must agree."""
    out = {}
    for s in _statements():
        if not (isinstance(s, ast.Assign) and len(s.targets) == 1 and isinstance(s.targets[0], ast.Name)
                and isinstance(s.value, (ast.List, ast.Dict)) and s.end_lineno > s.lineno):
            continue
        shown = {n.lineno for n in ast.walk(s.value) if isinstance(n, (ast.List, ast.Dict, ast.Set))}
        out[s.targets[0].id] = (s.lineno, shown | {s.lineno})
    if sys.version_info >= (3, 11):
        import dis

        with open(childlib.TEXT, encoding="utf-8") as f:
            code = compile(f.read(), childlib.TEXT, "exec")
        ranges = {s.targets[0].id: (s.lineno, s.end_lineno) for s in _statements()
                  if isinstance(s, ast.Assign) and isinstance(s.targets[0], ast.Name) and s.targets[0].id in out}
        for name, (first, last) in ranges.items():
            compiled = {i.positions.lineno for i in dis.get_instructions(code)
                        if i.positions.lineno is not None and first <= i.positions.lineno <= last
                        and (i.opname in BUILDS or i.opname == "STORE_NAME")}
            if compiled != out[name][1]:
                raise AssertionError("the plain module's %s makes its displays at lines %s, the text says %s"
                                     % (name, sorted(compiled), sorted(out[name][1])))
    return out


def display_line_problems(results):
    """Inside a definition of several lines, every failure names the line
    the plain module names for the same failing statement, not just a line
    of the step: each display's line is named by some failure (a display
    made under its holder's line leaves its own unnamed), no other line is,
    and the last failure (the list or dict made once its entries are, and
    its store) names the statement's line. Each problem goes to the step's
    first failure."""
    for name, (first, shown) in display_lines().items():
        inside = [r for r in results if r.get("step") == name and r.get("line") is not None]
        if not inside:
            continue
        seen = {r["line"] for r in inside}
        if seen != shown or inside[-1]["line"] != first:
            inside[0]["problems"].append(
                "%s: failures name lines %s, the last %d; the plain module names %s, the last %d"
                % (name, sorted(seen), inside[-1]["line"], sorted(shown), first))
