// The runtime a build meets. A build is sometimes loaded by another CPython
// than its headers', and any version may change any layout (3.12 changed
// str objects, 3.14 tuples). So the rule is about the runtime, not about a
// list of versions: on the build's own major.minor the tools below may use
// the headers' layout macros; on any other they touch objects only through
// functions that runtime exports and facts learned from it. Two layouts are
// used everywhere. The object header (the reference count word behind
// Py_INCREF/Py_DECREF and the type pointer behind Py_TYPE) is read and
// written: the stable ABI promises it for every runtime with a GIL. And one
// word of the module object, its state pointer, is read and cleared by
// drop_execution_mark: its place is found at run time among the object's
// first words and confirmed through PyModule_GetState at every use, never
// taken from the headers (execution_mark.cpp). This header, runtime.cpp and
// execution_mark.cpp are the only places that know any of this; the
// definitions never see it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstddef>
#include <cstdint>

#include "portable.hpp"
#include "text.hpp"

namespace nv {

// Every function and object of the runtime that the module uses is bound
// by the dynamic linker when the module is loaded (CPython loads extensions
// with RTLD_NOW): a runtime that lacks one refuses the module there, with
// the loader's ImportError naming the symbol, before any of its code runs.
// Nothing is looked up later, so no failure path can call through a symbol
// that was never found. (Looking the rarely used ones up by name on first
// use, and all of them at the import so that a miss is caught before a
// failure path needs it, costs more than the linker's binding.)

// ---------------------------------------------------------------------------
// The build's version as the check of the runtime's compares it: major.minor
// cut to three characters ("3.1" for 3.14), exactly as the runtime text is.
constexpr char version_digit(unsigned d) noexcept { return static_cast<char>('0' + d % 10); }
inline constexpr char kBuildVersion[4] = {
    version_digit(PY_MAJOR_VERSION), '.',
    version_digit(PY_MINOR_VERSION >= 10 ? PY_MINOR_VERSION / 10 : PY_MINOR_VERSION), '\0'};

// Facts learned from the running interpreter, once per process.
extern bool g_own_runtime;              // NOLINT(bugprone-dynamic-static-initializers): set at run time
extern Py_ssize_t g_ascii_data_offset;  // NOLINT(bugprone-dynamic-static-initializers): set at run time
// The running interpreter's version as its text begins, cut to three
// characters ("3.1" for 3.14), for the check of the build's version.
extern char g_runtime_version[4];  // NOLINT(bugprone-dynamic-static-initializers): set at run time
// Learns these facts, once per process: whether the running interpreter is
// the build's own major.minor, where it keeps the characters of a fresh
// ASCII str, counted from the start of the object, and its version text.
bool learn_runtime() noexcept;

// The ID of the interpreter of the calling thread, or -1 with an exception.
std::int64_t calling_interpreter_id() noexcept;

// The host marks a module object as executed by giving it a state block
// (PyModule_GetState turns non-null) before it calls the execution step,
// and from then on skips that step for the object. The step takes the mark
// off and frees it, so that every execution of the object reaches the
// step's own guards (execution_mark.cpp says which check of the host's
// this answers, and how the mark is found).
void drop_execution_mark(PyObject* module) noexcept;

// ---------------------------------------------------------------------------
// Item access for lists and tuples in the build's own layout, for the own
// runtime only (g_own_runtime). On any other the callers take the generic
// path instead (the iterator, the subscript, appends and a call of the
// tuple type), through functions they bind anyway: the type-specific
// accessors would be six more symbols for the loader to bind at every
// load, for a runtime that is rarely the one at hand. Items borrow, as the
// C API does; fills steal the item into an empty slot of a list or tuple
// just made.
namespace own {
inline Py_ssize_t list_size(PyObject* list) noexcept { return PyList_GET_SIZE(list); }
inline PyObject* list_item(PyObject* list, Py_ssize_t i) noexcept { return PyList_GET_ITEM(list, i); }
inline Py_ssize_t tuple_size(PyObject* tuple) noexcept { return PyTuple_GET_SIZE(tuple); }
inline PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) noexcept { return PyTuple_GET_ITEM(tuple, i); }
inline void fill_list(PyObject* list, Py_ssize_t i, PyObject* item) noexcept {
    PyList_SET_ITEM(list, i, item);
}
inline void fill_tuple(PyObject* tuple, Py_ssize_t i, PyObject* item) noexcept {
    PyTuple_SET_ITEM(tuple, i, item);
}
}  // namespace own

// The exact type check: type identity, read from the object header.
inline bool is_exact(PyObject* o, PyTypeObject* type) noexcept { return Py_TYPE(o) == type; }

// A new str of the text, not shared with anything. The data is ASCII
// throughout, so the str is made at its final size and filled by a copy,
// with nothing to decode.
PyObject* fresh_text(Text t) noexcept;

}  // namespace nv
