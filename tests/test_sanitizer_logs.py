"""tests/check_sanitizer_logs.py, the reader of the sanitize session's logs,
on one small log of each kind, written as the sanitizers write them."""
import importlib.util
import json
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

# A name the module interned and the host kept (as 3.13 keeps it), and a
# leak through the module of another kind (a bytes object it made and lost).
LEAK_INTERNED = """
Direct leak of 47 byte(s) in 1 object(s) allocated from:
    #0 0x7f60 in __interceptor_malloc (/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.asan-x86_64.so+0xd3bde)
    #1 0x7f61 in PyUnicode_New Objects/unicodeobject.c:1329:24
    #2 0x7f61 in PyUnicode_New Objects/unicodeobject.c:1275:1
    #3 0x7f62 in nv::store(nv::Text, nv::Ref) norvane/context.cpp:120:19
    #4 0x7f63 in nv::define_request_vocabulary() norvane/request_vocabulary.cpp:40:5

SUMMARY: AddressSanitizer: 47 byte(s) leaked in 1 allocation(s).
"""
LEAK_OURS_BYTES = LEAK_INTERNED.replace("PyUnicode_New", "PyBytes_FromStringAndSize")
# A name the host made for the module (unmarshalling a module it imports),
# as the full unwinder shows it.
LEAK_INTERNED_BY_HOST = LEAK_INTERNED.replace(
    "    #3 ", "    #3 0x7f64 in _PyUnicode_FromUCS1 Objects/unicodeobject.c:2177\n"
              "    #4 0x7f65 in r_object Python/marshal.c:1185\n    #5 ")
# The probe's run (tests/interning_at_exit.py): on an interpreter that keeps
# what it interned, every one of its strs is listed (report_objects). Its
# log is judged with the rest: one leak report more, not the module's.
PROBE = {"count": 3, "size": 3042}
PROBE_KEPT = "Direct leak of 9126 byte(s) in 3 object(s) allocated from:\n    #0 0x7f70 in __interceptor_malloc\n" \
             "Objects leaked above:\n" + "".join("0x60400000%04x (3042 bytes)\n" % i for i in range(3))
KEPT, FREED, PART, NONE = {"asan.9": PROBE_KEPT}, {}, {"asan.9": PROBE_KEPT.rsplit("0x", 1)[0]}, None

CASES = [
    # (logs, probe's logs, exit status, figures the summary must give)
    ({"asan.1": ASAN_ERROR}, NONE, 1, "1 errors, 0 leaks through this module"),
    ({"ubsan.1": UBSAN_ERROR}, NONE, 1, "1 errors, 0 leaks through this module"),
    ({"asan.2": LEAK_OURS}, NONE, 1, "0 errors, 1 leaks through this module, 0 other"),
    ({"asan.3": LEAK_HOST}, NONE, 0, "0 errors, 0 leaks through this module, 1 other"),
    ({"asan.4": LEAK_HOST + LEAK_OURS, "asan.5": ASAN_ERROR}, NONE, 1, "1 errors, 1 leaks through this module, 1 other"),
    ({}, NONE, 1, "none in"),
    (None, NONE, 1, "no log directory"),
    # The module's interned str: the host's where the probe shows the host
    # keeping its own alike, the module's everywhere else.
    ({"asan.6": LEAK_INTERNED}, KEPT, 0, "0 leaks through this module, 1 other leak reports, 1 of the module's"),
    ({"asan.6": LEAK_INTERNED}, FREED, 1, "1 leaks through this module, 0 other leak reports, 0 of the module's"),
    ({"asan.6": LEAK_INTERNED}, NONE, 1, "1 leaks through this module, 0 other leak reports, 0 of the module's"),
    # Whatever else leaks through the module still fails beside them.
    ({"asan.7": LEAK_INTERNED + LEAK_INTERNED_BY_HOST}, KEPT, 0, "0 leaks through this module, 1 other leak reports, 2 of"),
    ({"asan.7": LEAK_INTERNED + LEAK_OURS_BYTES}, KEPT, 1, "1 leaks through this module, 1 other leak reports, 1 of"),
    # A probe whose run is incomplete (some of its strs leaked, or no figures) proves nothing.
    ({"asan.6": LEAK_INTERNED}, PART, 1, "no complete run"),
]
IDS = ["asan-error", "ubsan-error", "leak-ours", "leak-host", "mixed", "no-logs", "no-directory", "interned-kept",
       "interned-freed", "interned-no-probe", "interned-by-host", "interned-and-bytes", "probe-incomplete"]


@pytest.mark.parametrize("logs, probe, status, figures", CASES, ids=IDS)
def test_reads_each_kind_of_report(tmp_path, capsys, logs, probe, status, figures):
    logdir = tmp_path / "logs"
    if logs is not None:
        logdir.mkdir()
        for name, text in logs.items():
            (logdir / name).write_text(text)
    args = [str(logdir)]
    if probe is not None:
        probedir = tmp_path / "probe"
        probedir.mkdir()
        (probedir / "probe.json").write_text(json.dumps(PROBE))
        for name, text in probe.items():
            (probedir / name).write_text(text)
        args += ["--interning", str(probedir)]
    assert checker.main(args) == status
    out = capsys.readouterr()
    assert figures in out.out + out.err
    assert ("passed: " in out.out) == (status == 0)
