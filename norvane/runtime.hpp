// The runtime a build meets. A build is sometimes loaded by another CPython
// than its headers', and any version may change any layout (3.12 changed
// str objects, 3.14 tuples). So the rule is about the runtime, not about a
// list of versions: on the build's own major.minor the tools below may use
// the headers' layout macros; on any other they touch objects only through
// functions that runtime exports and facts learned from it. The one layout
// read everywhere is the object header (the reference count word behind
// Py_INCREF/Py_DECREF and the type pointer behind Py_TYPE): the stable ABI
// promises it for every runtime with a GIL. This header and runtime.cpp are
// the only places that know any of this; the definitions never see it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <frameobject.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "text.hpp"

namespace nv {

// ---------------------------------------------------------------------------
// Symbols bound on first use. CPython loads an extension with RTLD_NOW, so
// every symbol the module refers to is bound at load, about 640
// instructions each, whatever the link flags say (-z lazy changes nothing).
// The runtime's functions and objects that only failure paths and other
// runtimes use are therefore looked up by name when first needed. Each is
// declared inside nv under the C API's own name, so that every call site in
// nv reaches it unchanged; each is exported by every runtime 3.8-3.15.
//
// The one list: each row F(return type, name, (parameters), (arguments))
// for a function, O(name) for an object. Both the declarations and the
// check made on another runtime are generated from it, so that no name can
// be declared and left unchecked. A name is looked up as the headers spell
// it after their own macros (PyPy's rename the C API: PyErr_FormatV is
// PyPyErr_FormatV there).
#define NV_LATE_SYMBOLS_ALL(F, O)                                                                          \
    /* failure paths */                                                                                    \
    O(PyExc_AttributeError)                                                                                \
    O(PyExc_ImportError)                                                                                   \
    O(PyExc_NameError)                                                                                     \
    O(PyExc_RuntimeError)                                                                                  \
    O(PyExc_RuntimeWarning)                                                                                \
    F(PyObject*, PyErr_FormatV, (PyObject * type, const char* format, va_list args), (type, format, args)) \
    F(void, PyErr_SetString, (PyObject * type, const char* message), (type, message))                      \
    F(int, PyErr_WarnEx, (PyObject * type, const char* message, Py_ssize_t level), (type, message, level)) \
    F(int, PyErr_ExceptionMatches, (PyObject * type), (type))                                              \
    F(void, PyErr_Clear, (), ())                                                                           \
    F(PyCodeObject*, PyCode_NewEmpty, (const char* file, const char* func, int line), (file, func, line))  \
    F(PyFrameObject*, PyFrame_New,                                                                         \
      (PyThreadState * tstate, PyCodeObject * code, PyObject * globals, PyObject * locals),                \
      (tstate, code, globals, locals))                                                                     \
    F(int, PyTraceBack_Here, (PyFrameObject * frame), (frame))                                             \
    F(int, PyDict_DelItem, (PyObject * dict, PyObject * key), (dict, key))                                 \
    /* what only hostile values reach: containers other than plain lists and */                            \
    /* dicts, and a catalogue that shrinks while it is read */                                             \
    F(PyObject*, PyObject_GetItem, (PyObject * o, PyObject * key), (o, key))                               \
    F(int, PyObject_SetItem, (PyObject * o, PyObject * key, PyObject * v), (o, key, v))                    \
    F(PyObject*, PyObject_GetIter, (PyObject * o), (o))                                                    \
    F(PyObject*, PyIter_Next, (PyObject * it), (it))                                                       \
    F(PyObject*, PyList_GetSlice, (PyObject * list, Py_ssize_t low, Py_ssize_t high), (list, low, high))   \
    /* the portable path: what the build's own runtime reads from the layout */                            \
    F(Py_ssize_t, PyList_Size, (PyObject * list), (list))                                                  \
    F(PyObject*, PyList_GetItem, (PyObject * list, Py_ssize_t i), (list, i))                               \
    F(int, PyList_SetItem, (PyObject * list, Py_ssize_t i, PyObject * item), (list, i, item))              \
    F(Py_ssize_t, PyTuple_Size, (PyObject * tuple), (tuple))                                               \
    F(PyObject*, PyTuple_GetItem, (PyObject * tuple, Py_ssize_t i), (tuple, i))                            \
    F(int, PyTuple_SetItem, (PyObject * tuple, Py_ssize_t i, PyObject * item), (tuple, i, item))           \
    F(unsigned long, PyType_GetFlags, (PyTypeObject * type), (type))
// (PyErr_GetRaisedException and PyErr_SetRaisedException of the 3.12+
// builds stay bound at load: an older runtime lacks them, and refusing such
// a build at load is what that runtime must do.)
#if PY_VERSION_HEX < 0x030C0000
#define NV_LATE_SYMBOLS_BEFORE_312(F, O)                                                           \
    F(void, PyErr_Fetch, (PyObject * *type, PyObject * *value, PyObject * *tb), (type, value, tb)) \
    F(void, PyErr_Restore, (PyObject * type, PyObject * value, PyObject * tb), (type, value, tb))
#else
#define NV_LATE_SYMBOLS_BEFORE_312(F, O)
#endif
// (The 3.8 build asks for the calling thread on every import.)
#if PY_VERSION_HEX >= 0x03090000
#define NV_LATE_SYMBOLS_FROM_39(F, O) F(PyThreadState*, PyThreadState_Get, (), ())
#else
#define NV_LATE_SYMBOLS_FROM_39(F, O)
#endif
#define NV_LATE_SYMBOLS(F, O) \
    NV_LATE_SYMBOLS_ALL(F, O) NV_LATE_SYMBOLS_BEFORE_312(F, O) NV_LATE_SYMBOLS_FROM_39(F, O)

// dlsym by its first version: glibc 2.34 moved it into the C library under
// a new version, which would raise the platform floor of a wheel built on a
// newer system to glibc 2.34. The first version is still there (before 2.34
// in libdl, which the interpreter itself links for its dlopen).
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
#endif

#define NV_STRINGIFY_(x) #x
#define NV_STRINGIFY(x) NV_STRINGIFY_(x)  // after the headers' macros

// One address per symbol, found on first use (or by resolve_late_symbols).
template <typename P>
inline bool find_symbol(P& address, const char* symbol) noexcept {
    if (address == nullptr) address = reinterpret_cast<P>(dlsym(RTLD_DEFAULT, symbol));
    return address != nullptr;
}

// Each is an object, not a function: a call then never reaches the C API's
// own declaration through argument-dependent lookup.
#define NV_LATE_FUNCTION(ret, sym, params, args)                                           \
    struct Late_##sym {                                                                    \
        static inline decltype(&::sym) address = nullptr;                                  \
        static bool resolve() noexcept { return find_symbol(address, NV_STRINGIFY(sym)); } \
        /* params and args are parenthesized lists: no parentheses around them */          \
        ret operator() params const noexcept { /* NOLINT(bugprone-macro-parentheses) */    \
            (void)resolve();                                                               \
            return address args; /* NOLINT(bugprone-macro-parentheses) */                  \
        }                                                                                  \
    };                                                                                     \
    inline constexpr Late_##sym sym{};
#define NV_LATE_OBJECT(sym)                                                                \
    struct Late_##sym {                                                                    \
        static inline decltype(&::sym) address = nullptr;                                  \
        static bool resolve() noexcept { return find_symbol(address, NV_STRINGIFY(sym)); } \
        /* converts where the C API's object would be passed */                            \
        operator PyObject*() const noexcept { /* NOLINT(google-explicit-constructor) */    \
            (void)resolve();                                                               \
            return *address;                                                               \
        }                                                                                  \
    };                                                                                     \
    inline constexpr Late_##sym sym{};
NV_LATE_SYMBOLS(NV_LATE_FUNCTION, NV_LATE_OBJECT)
#undef NV_LATE_FUNCTION
#undef NV_LATE_OBJECT

struct Late_PyErr_Format {
    PyObject* operator()(PyObject* type, const char* format, ...) const noexcept {
        va_list args;
        va_start(args, format);
        PyObject* r = PyErr_FormatV(type, format, args);
        va_end(args);
        return r;
    }
};
inline constexpr Late_PyErr_Format PyErr_Format{};

// Looks every symbol of the list up now; returns the first one the running
// runtime lacks, or null.
const char* resolve_late_symbols() noexcept;

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// Item access for lists and tuples: Access<true> reads the build's own
// layout, Access<false> goes through the exported functions. Items borrow,
// as the C API does; fills steal the item into an empty slot of a list or
// tuple just made. Loops choose one of the two once (for_each,
// str_sequence); single accesses choose at each call (list_size, ...).
template <bool Own>
struct Access {
    static Py_ssize_t list_size(PyObject* list) noexcept {
        if constexpr (Own) return PyList_GET_SIZE(list);
        return PyList_Size(list);
    }
    static PyObject* list_item(PyObject* list, Py_ssize_t i) noexcept {
        if constexpr (Own) return PyList_GET_ITEM(list, i);
        return PyList_GetItem(list, i);
    }
    static Py_ssize_t tuple_size(PyObject* tuple) noexcept {
        if constexpr (Own) return PyTuple_GET_SIZE(tuple);
        return PyTuple_Size(tuple);
    }
    static PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) noexcept {
        if constexpr (Own) return PyTuple_GET_ITEM(tuple, i);
        return PyTuple_GetItem(tuple, i);
    }
    static void fill_list(PyObject* list, Py_ssize_t i, PyObject* item) noexcept {
        if constexpr (Own) {
            PyList_SET_ITEM(list, i, item);
        } else {
            (void)PyList_SetItem(list, i, item);  // cannot fail: a list, an index in range
        }
    }
    static void fill_tuple(PyObject* tuple, Py_ssize_t i, PyObject* item) noexcept {
        if constexpr (Own) {
            PyTuple_SET_ITEM(tuple, i, item);
        } else {
            (void)PyTuple_SetItem(tuple, i, item);  // cannot fail: a new tuple, an index in range
        }
    }
};
inline Py_ssize_t list_size(PyObject* list) noexcept {
    return g_own_runtime ? Access<true>::list_size(list) : Access<false>::list_size(list);
}
inline PyObject* list_item(PyObject* list, Py_ssize_t i) noexcept {
    return g_own_runtime ? Access<true>::list_item(list, i) : Access<false>::list_item(list, i);
}
inline void fill_list(PyObject* list, Py_ssize_t i, PyObject* item) noexcept {
    if (g_own_runtime) {
        Access<true>::fill_list(list, i, item);
    } else {
        Access<false>::fill_list(list, i, item);
    }
}

// Type checks: exact ones by type identity (the header), subclass ones by
// the type's flags, read through the exported getter on another runtime.
inline bool is_exact(PyObject* o, PyTypeObject* type) noexcept { return Py_TYPE(o) == type; }
inline bool has_type_flag(PyObject* o, unsigned long flag) noexcept {
    return ((g_own_runtime ? Py_TYPE(o)->tp_flags : PyType_GetFlags(Py_TYPE(o))) & flag) != 0;
}
inline bool is_list(PyObject* o) noexcept { return has_type_flag(o, Py_TPFLAGS_LIST_SUBCLASS); }
inline bool is_tuple(PyObject* o) noexcept { return has_type_flag(o, Py_TPFLAGS_TUPLE_SUBCLASS); }

// A new str of the text, not shared with anything. The data is ASCII
// throughout, so the str is made at its final size and filled by a copy,
// with nothing to decode.
inline PyObject* fresh_text(Text t) noexcept {
    PyObject* s = PyUnicode_New(t.n, 127);
    if (s != nullptr)
        __builtin_memcpy(reinterpret_cast<char*>(s) + g_ascii_data_offset, t.s,
                         static_cast<std::size_t>(t.n));
    return s;
}

}  // namespace nv
