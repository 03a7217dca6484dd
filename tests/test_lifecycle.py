"""Import lifecycle, each case in a fresh interpreter process."""
import importlib.util
import os
import sys

import pytest

from conftest import assert_stopped_at

# Every case runs a function of tests/child_lifecycle.py in a fresh process.


def child(fresh, case, *args, **kw):
    return fresh.child("child_lifecycle", case, *args, **kw)


def test_reimport_and_reload_define_nothing(fresh):
    r = child(fresh, "reimport_and_reload")
    assert r == [True, True, True, True, True]


def test_second_module_object_is_refused(fresh):
    r = child(fresh, "second_module_object")
    assert r == [True, "Module 'constants' has already been imported. Re-initialisation is not supported.",
                 [], True, True]


STILL = ("norvane.constants is still being initialized: it cannot be handed out before its initialization "
         "completes")


@pytest.mark.parametrize("where", ["same thread", "other thread"])
def test_half_built_module_is_never_handed_out(fresh, where):
    # Code the import runs (here a patched re.compile) asks for the module
    # again through its loader, from the importing thread or from another
    # one while the first waits: a plain Python module would give a complete
    # second module, so anything but an error is a failure told as success.
    r = child(fresh, "half_built", where)
    assert r == [{"create": STILL}, True, True]


@pytest.mark.skipif(sys.implementation.name == "pypy", reason="needs gc.callbacks, which PyPy has not")
def test_failing_module_is_never_handed_out_while_released(fresh):
    # After a failed step the module is still the current one until the
    # failure path has released it, and making the traceback entry allocates
    # (a frame, before 3.12), which can run the collector and with it Python
    # code: a gc callback asking for the module in that window must get the
    # refusal or a new module, never the failing one.
    r = child(fresh, "failing_while_released")
    error, handed_out, refused_meanwhile, retried = r
    assert error[0] == "[Errno 5] no lock today" and [e[0] for e in error[1]] == ["init norvane.constants"]
    assert_stopped_at(error[2], "push_pull_semaphore")
    assert handed_out == []
    assert refused_meanwhile and retried


CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."

# Subinterpreters are made with _testcapi, which not every build ships
# (PyPy's is a stub that compiles a C source it does not ship, and has no
# sub-interpreters).
needs_testcapi = pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None
                                    or sys.implementation.name == "pypy",
                                    reason="needs _testcapi's sub-interpreters, which this interpreter has not")


@needs_testcapi
@pytest.mark.parametrize("main_first_fails", [False, True])
def test_second_interpreter_is_refused(fresh, main_first_fails):
    r = child(fresh, "second_interpreter", main_first_fails)
    if main_first_fails:
        assert r[0][0] == "ModuleNotFoundError"
        assert_stopped_at(r[0][1], "logging")
        r[0] = "failed"
    assert r == ["failed" if main_first_fails else None, CHANGE, None]


@needs_testcapi
def test_subinterpreter_first_owns_the_process(fresh):
    r = child(fresh, "subinterpreter_first")
    assert r[0] == "imported"
    assert r[1]["type"] == "ImportError" and r[1]["message"] == CHANGE and r[1]["entries"] == []


# The cause (applied and cured by the child: child_lifecycle.CAUSES), the
# exception, its message, and the step it stops at (named by the first name
# it binds).
FAILURES = {
    "logging": ("ModuleNotFoundError", "import of logging halted; None in sys.modules", "logging"),
    "re": ("ModuleNotFoundError", "import of re halted; None in sys.modules", "re"),
    "threading": ("ModuleNotFoundError", "import of threading halted; None in sys.modules", "threading"),
    "getLogger": ("OSError", "[Errno 6] no logger", "log"),
    "MySQL loop": ("TypeError", "'tuple' object does not support item assignment", "enc"),
    "IGNORECASE": ("AttributeError", "module 're' has no attribute 'IGNORECASE'", "regex_extension_case_insensitive"),
    "re.compile": ("ValueError", "no compile", "regex_version"),
    "RLock": ("OSError", "[Errno 5] no lock today", "push_pull_semaphore"),
}


@pytest.fixture(scope="module")
def failure_lines(tmp_path_factory):
    from conftest import Fresh

    fresh = Fresh(str(tmp_path_factory.mktemp("failures")))
    results = {}
    for where in FAILURES:
        results[where] = child(fresh, "failure", where)
    return results


@pytest.mark.parametrize("where", list(FAILURES))
def test_failure_reports_and_recovers(failure_lines, where):
    first, second, is_complete, mysql = failure_lines[where]
    kind, message, step = FAILURES[where]
    assert first["type"] == kind and first["message"] == message
    assert len(first["entries"]) == 1
    # (entries() keeps the frames of "norvane/constants" alone)
    name, line = first["entries"][0]
    assert name == "init norvane.constants" and line > 1
    assert_stopped_at(first["stopped"], step)
    assert not first["stale"]
    assert second is None and is_complete and mysql == 114


# The rows whose steps the frame's own source defines, in the sequence's
# order; the others name lines of their subsystems' sources.
FRAME_STEPS = ["logging", "re", "threading", "getLogger", "RLock"]


def test_failure_lines_increase(failure_lines):
    lines = [failure_lines[w][0]["entries"][0][1] for w in FRAME_STEPS]
    assert lines == sorted(set(lines))


def test_generator_failure_adds_inner_entry(fresh):
    r = child(fresh, "generator_failure")
    assert r[:-1] == ["ValueError", "no format", ["init norvane.constants", "genexpr"], True, False, None]
    assert_stopped_at(r[-1], "regex_or_extensions")


def test_missing_name_is_name_error(fresh):
    r = child(fresh, "missing_name")
    assert r[:-1] == ["NameError", "name 'EXTENSIONS' is not defined", ["init norvane.constants", "genexpr"]]
    assert_stopped_at(r[-1], "regex_or_extensions")


def test_names_are_read_at_the_moment_of_use(fresh):
    r = child(fresh, "read_at_use")
    assert r == [r"\.b$|\.a$", r"\.b$|\.a$", ["b", "a"]]


def test_builtins_are_the_fallback(fresh):
    r = child(fresh, "builtins_fallback")
    assert r == ["^fallback$", False]


def test_own_registration_is_undone_on_failure(fresh):
    r = child(fresh, "own_registration_undone")
    assert r[:-1] == [True, True, True, True]
    assert len(r[-1]) == 2
    for where in r[-1]:
        assert_stopped_at(where, "push_pull_semaphore")


# What code run during the import (here at getLogger) leaves in the module
# table: a failed execution registers nothing (the complete module alone is
# registered) and never touches an entry someone else put there.
FOREIGN = [  # the child's action (child_lifecycle.FOREIGN_ACTIONS), what the table holds after
    ("foreign object", "foreign"),
    ("None", "None"),
    ("another module", "logging"),
    ("removed", "absent"),
    ("left alone", "absent"),
]


@pytest.mark.parametrize("label, left", FOREIGN, ids=[f[0] for f in FOREIGN])
def test_failure_removes_only_its_own_entry(fresh, label, left):
    r = child(fresh, "removes_only_own_entry", label)
    assert r[0][0] == "[Errno 5] no lock today"
    assert_stopped_at(r[0][1], "push_pull_semaphore")
    assert r[1:] == [left, True]


def test_spec_attributes_on_creation(fresh):
    r = child(fresh, "spec_attributes")
    assert r == [True, False, True, "norvane", "norvane.constants"]


@pytest.mark.parametrize("how", ["completes", "fails", "comparison raises"])
def test_module_table_key_asking_while_registering(fresh, how):
    # A module-table key that is a str equal to "norvane.constants" and
    # whose comparison asks for the module, put there during the import:
    # the registration's lookup compares with it while the module is not yet
    # handed out, and must never hand it out then, nor a second one. A
    # failing import registers nothing and so never meets the key. A
    # comparison that raises fails the registration's lookup: the import
    # fails with that exception, at the registration, and the foreign entry
    # stays as it was.
    r = child(fresh, "table_key", how)
    error, seen, left, completed = r
    assert seen["handed"] == [] and seen["new"] == 0, r
    assert left == [["Key", True]], r  # the foreign entry, left as it was
    if how == "fails":
        assert error[:3] == ["OSError", "[Errno 5] no lock today", ["init norvane.constants"]] and not completed, r
        assert_stopped_at(error[3], "push_pull_semaphore")
        assert seen["asked"] == 0, r
    elif how == "comparison raises":
        assert error[:3] == ["ValueError", "no comparison", ["init norvane.constants"]], r
        assert_stopped_at(error[3], None)  # every name bound, __test__ too
        assert seen["asked"] == 0, r
    else:
        assert error is None and completed, r
        assert seen["asked"] > 0 and set(seen["refused"]) == {STILL}, r


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_fork_by_the_set_ups_own_thread_builds_no_second_module(fresh):
    # A fork from code the set-up runs, on the importing thread: in the child
    # that thread goes on with the set-up, which is not abandoned there. The
    # module asked for meanwhile is refused as still being made (never a
    # second module object), and the one set-up completes, in both processes.
    in_child, status, in_parent = child(fresh, "fork_in_own_set_up")
    assert status == 0 and in_child != "no answer", [in_child, status]
    asked, made = in_child
    assert asked == ["refused", STILL], in_child
    assert made == [True, True, True] and in_parent == [True, True, True], [in_child, in_parent]
