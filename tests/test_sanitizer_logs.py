"""tests/check_sanitizer_logs.py, the reader of the sanitize session's logs,
on one small log of each kind, written as the sanitizers write them."""
import importlib.util
from pathlib import Path

import pytest

spec = importlib.util.spec_from_file_location("check_sanitizer_logs",
                                              Path(__file__).resolve().parent / "check_sanitizer_logs.py")
checker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(checker)

ASAN_ERROR = """=================================================================
==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000018 at pc 0x7f1 bp 0x7ff sp 0x7fe
WRITE of size 8 at 0x602000000018 thread T0
    #0 0x7f10 in nv::str_sequence(nv::Text const*, long, bool) norvane/context.cpp:171
    #1 0x7f20 in _PyEval_EvalFrameDefault Python/ceval.c:1000

0x602000000018 is located 0 bytes after 8-byte region [0x602000000010,0x602000000018)
SUMMARY: AddressSanitizer: heap-buffer-overflow norvane/context.cpp:171 in nv::str_sequence
==4242==ABORTING
"""
UBSAN_ERROR = """norvane/encodings.cpp:190:31: runtime error: index 85 out of bounds for type 'PyObject *[85]'
    #0 0x7f30 in nv::define_py_encodings() norvane/encodings.cpp:190
"""
LEAK_OURS = """
=================================================================
==4243==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 56 byte(s) in 1 object(s) allocated from:
    #0 0x7f40 in __interceptor_malloc
    #1 0x7f41 in PyUnicode_New Objects/unicodeobject.c:1200
    #2 0x7f42 in nv::new_text(nv::Text) norvane/context.hpp:115

SUMMARY: AddressSanitizer: 56 byte(s) leaked in 1 allocation(s).
"""
LEAK_HOST = """
Direct leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x7f50 in __interceptor_malloc
    #1 0x7f51 in _PyMem_RawMalloc Objects/obmalloc.c:60
    #2 0x7f52 in _PyObject_GC_New Modules/gcmodule.c:2300

SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s).
"""

CASES = [
    # (logs, exit status, figures the summary must give)
    ({"asan.1": ASAN_ERROR}, 1, "1 errors, 0 leaks through this module"),
    ({"ubsan.1": UBSAN_ERROR}, 1, "1 errors, 0 leaks through this module"),
    ({"asan.2": LEAK_OURS}, 1, "0 errors, 1 leaks through this module, 0 other"),
    ({"asan.3": LEAK_HOST}, 0, "0 errors, 0 leaks through this module, 1 other"),
    ({"asan.4": LEAK_HOST + LEAK_OURS, "asan.5": ASAN_ERROR}, 1, "1 errors, 1 leaks through this module, 1 other"),
    ({}, 1, "none in"),
    (None, 1, "no log directory"),
]


@pytest.mark.parametrize("logs, status, figures", CASES, ids=["asan-error", "ubsan-error", "leak-ours", "leak-host",
                                                              "mixed", "no-logs", "no-directory"])
def test_reads_each_kind_of_report(tmp_path, capsys, logs, status, figures):
    logdir = tmp_path / "logs"
    if logs is not None:
        logdir.mkdir()
        for name, text in logs.items():
            (logdir / name).write_text(text)
    assert checker.main([str(logdir)]) == status
    out = capsys.readouterr()
    assert figures in out.out + out.err
    assert ("passed: " in out.out) == (status == 0)
