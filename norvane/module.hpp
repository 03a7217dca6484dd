// The few tools every source of norvane.constants uses: an owning reference,
// texts with compile-time lengths, name lookup and binding in the module
// namespace, calls, and the source line of the definition being run.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <frameobject.h>

#include <cstdarg>
#include <cstddef>

namespace nv {

// ---------------------------------------------------------------------------
// Symbols bound on first use. CPython loads an extension with RTLD_NOW, so
// every symbol the module refers to is bound at load, about 640
// instructions each, whatever the link flags say (-z lazy changes nothing).
// The runtime's functions and objects that only failure paths and other
// runtimes use are therefore looked up by name when first needed. The
// declarations below carry the C API's own names inside nv, so that every
// call site in nv reaches them unchanged; each is exported by every runtime
// 3.8-3.15, and a name the module loaded with is found the same way.
// dlsym by its first version: glibc 2.34 moved it into the C library under
// a new version, which would raise the platform floor of a wheel built on a
// newer system to glibc 2.34. The first version is still there (before 2.34
// in libdl, which the interpreter itself links for its dlopen).
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.17");
#endif
template <typename P>
P late_symbol(P& cache, const char* symbol) noexcept {
    if (cache == nullptr) cache = reinterpret_cast<P>(dlsym(RTLD_DEFAULT, symbol));
    return cache;
}
#define NV_LATE(sym)                             \
    ([]() noexcept {                             \
        static decltype(&::sym) cache = nullptr; \
        return ::nv::late_symbol(cache, #sym);   \
    }())
// Each is an object, not a function: a call then never reaches the C API's
// own declaration through argument-dependent lookup.
#define NV_LATE_FUNCTION(ret, sym, params, args)                                        \
    struct Late_##sym {                                                                 \
        /* params and args are parenthesized lists: no parentheses around them */       \
        ret operator() params const noexcept { /* NOLINT(bugprone-macro-parentheses) */ \
            return NV_LATE(sym) args;          /* NOLINT(bugprone-macro-parentheses) */ \
        }                                                                               \
    };                                                                                  \
    inline constexpr Late_##sym sym{};
#define NV_LATE_OBJECT(sym)                                                             \
    struct Late_##sym {                                                                 \
        /* converts where the C API's object would be passed */                         \
        operator PyObject*() const noexcept { /* NOLINT(google-explicit-constructor) */ \
            return *NV_LATE(sym);                                                       \
        }                                                                               \
    };                                                                                  \
    inline constexpr Late_##sym sym{};

// Failure paths.
NV_LATE_OBJECT(PyExc_AttributeError)
NV_LATE_OBJECT(PyExc_ImportError)
NV_LATE_OBJECT(PyExc_NameError)
NV_LATE_OBJECT(PyExc_RuntimeError)
NV_LATE_OBJECT(PyExc_RuntimeWarning)
struct Late_PyErr_Format {
    PyObject* operator()(PyObject* type, const char* format, ...) const noexcept {
        va_list args;
        va_start(args, format);
        PyObject* r = NV_LATE(PyErr_FormatV)(type, format, args);
        va_end(args);
        return r;
    }
};
inline constexpr Late_PyErr_Format PyErr_Format{};
NV_LATE_FUNCTION(void, PyErr_SetString, (PyObject * type, const char* message), (type, message))
NV_LATE_FUNCTION(int, PyErr_WarnEx, (PyObject * type, const char* message, Py_ssize_t level),
                 (type, message, level))
NV_LATE_FUNCTION(int, PyErr_ExceptionMatches, (PyObject * type), (type))
NV_LATE_FUNCTION(void, PyErr_Clear, (), ())
// (PyErr_GetRaisedException and PyErr_SetRaisedException of the 3.12+
// builds stay bound at load: an older runtime lacks them, and refusing such
// a build at load is what that runtime must do.)
#if PY_VERSION_HEX < 0x030C0000
NV_LATE_FUNCTION(void, PyErr_Fetch, (PyObject * *type, PyObject** value, PyObject** tb), (type, value, tb))
NV_LATE_FUNCTION(void, PyErr_Restore, (PyObject * type, PyObject* value, PyObject* tb), (type, value, tb))
#endif
NV_LATE_FUNCTION(PyCodeObject*, PyCode_NewEmpty, (const char* file, const char* func, int line),
                 (file, func, line))
NV_LATE_FUNCTION(PyFrameObject*, PyFrame_New,
                 (PyThreadState * tstate, PyCodeObject* code, PyObject* globals, PyObject* locals),
                 (tstate, code, globals, locals))
NV_LATE_FUNCTION(int, PyTraceBack_Here, (PyFrameObject * frame), (frame))
#if PY_VERSION_HEX >= 0x03090000
// (The 3.8 build asks for the calling thread on every import.)
NV_LATE_FUNCTION(PyThreadState*, PyThreadState_Get, (), ())
#endif
NV_LATE_FUNCTION(int, PyDict_DelItem, (PyObject * dict, PyObject* key), (dict, key))
// What only hostile values reach: containers other than plain lists and
// dicts, and a catalogue that shrinks while it is read.
NV_LATE_FUNCTION(PyObject*, PyObject_GetItem, (PyObject * o, PyObject* key), (o, key))
NV_LATE_FUNCTION(int, PyObject_SetItem, (PyObject * o, PyObject* key, PyObject* v), (o, key, v))
NV_LATE_FUNCTION(PyObject*, PyObject_GetIter, (PyObject * o), (o))
NV_LATE_FUNCTION(PyObject*, PyIter_Next, (PyObject * it), (it))
NV_LATE_FUNCTION(PyObject*, PyList_GetSlice, (PyObject * list, Py_ssize_t low, Py_ssize_t high),
                 (list, low, high))
// The portable path: what the build's own runtime reads from the layout.
NV_LATE_FUNCTION(Py_ssize_t, PyList_Size, (PyObject * list), (list))
NV_LATE_FUNCTION(PyObject*, PyList_GetItem, (PyObject * list, Py_ssize_t i), (list, i))
NV_LATE_FUNCTION(int, PyList_SetItem, (PyObject * list, Py_ssize_t i, PyObject* item), (list, i, item))
NV_LATE_FUNCTION(Py_ssize_t, PyTuple_Size, (PyObject * tuple), (tuple))
NV_LATE_FUNCTION(PyObject*, PyTuple_GetItem, (PyObject * tuple, Py_ssize_t i), (tuple, i))
NV_LATE_FUNCTION(int, PyTuple_SetItem, (PyObject * tuple, Py_ssize_t i, PyObject* item), (tuple, i, item))
NV_LATE_FUNCTION(unsigned long, PyType_GetFlags, (PyTypeObject * type), (type))
#undef NV_LATE_FUNCTION
#undef NV_LATE_OBJECT
// Every name above, for the check made on a runtime other than the build's
// own: there each is looked up at once, and a runtime without one of them
// refuses the module rather than failing later on a path that needs it.
// One text of names ended by NULs, an empty name last.
inline constexpr char kLateSymbols[] =
    "PyErr_FormatV\0PyExc_ImportError\0PyExc_AttributeError\0PyExc_NameError\0PyExc_RuntimeError\0"
    "PyExc_RuntimeWarning\0PyErr_SetString\0PyErr_WarnEx\0PyErr_ExceptionMatches\0PyErr_Clear\0"
#if PY_VERSION_HEX < 0x030C0000
    "PyErr_Fetch\0PyErr_Restore\0"
#endif
#if PY_VERSION_HEX >= 0x03090000
    "PyThreadState_Get\0"
#endif
    "PyCode_NewEmpty\0PyFrame_New\0PyTraceBack_Here\0PyDict_DelItem\0PyObject_GetItem\0PyObject_SetItem\0"
    "PyObject_GetIter\0PyIter_Next\0PyList_GetSlice\0PyList_Size\0PyList_GetItem\0PyList_SetItem\0"
    "PyTuple_Size\0PyTuple_GetItem\0PyTuple_SetItem\0PyType_GetFlags\0";

// ---------------------------------------------------------------------------
// Owning reference. Made only by steal() or borrow(); moves, never copies;
// released by its destructor so an early return cannot leak.
class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    friend Ref steal(PyObject* p) noexcept;
    friend Ref borrow(PyObject* p) noexcept;

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    // Hands ownership back to the C API (for stealing setters and returns).
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Takes over a new reference (or nothing, when a call failed).
inline Ref steal(PyObject* p) noexcept { return Ref(p); }
// Adds a reference of our own to a borrowed one.
inline Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
}

// ---------------------------------------------------------------------------
// A text of the module's data: pointer and length, both known at compile
// time, and whether it consists of name characters ([A-Za-z0-9_]), decided
// at compile time too: a plain module's compiler interns exactly those of
// its str constants (every CPython 3.8-3.15 with a GIL), so the module's
// strs of such texts are the host's interned ones, as there.
struct Text {
    const char* s = nullptr;  // null: no text (None where a table allows it)
    int n = 0;                // an int beside the flag keeps a table entry at two words
    bool name_chars = false;
    constexpr Text() noexcept = default;
    template <std::size_t N>
    consteval Text(const char (&lit)[N]) noexcept  // NOLINT(google-explicit-constructor)
        : s(lit), n(static_cast<int>(N - 1)), name_chars(all_name_chars(lit, N - 1)) {}

private:
    static consteval bool all_name_chars(const char* p, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                return false;
        }
        return true;
    }
};

// The makers below do nothing while an earlier failure is pending: the C API
// must not run with an exception set (some calls would clear it), and an
// expression may combine several makers whose order of evaluation C++
// leaves open.
inline bool pending() noexcept { return PyErr_Occurred() != nullptr; }

// ---------------------------------------------------------------------------
// The runtime a build meets. A build is sometimes loaded by another CPython
// than its headers', and any version may change any layout (3.12 changed
// str objects, 3.14 tuples). So the rule is about the runtime, not about a
// list of versions: on the build's own major.minor the tools below may use
// the headers' layout macros; on any other they touch objects only through
// functions that runtime exports and facts learned from it. The one layout
// read everywhere is the object header (the reference count word behind
// Py_INCREF/Py_DECREF and the type pointer behind Py_TYPE): the stable ABI
// promises it for every runtime with a GIL. The subsystems never see this.
extern bool g_own_runtime;              // NOLINT(bugprone-dynamic-static-initializers): set at run time
extern Py_ssize_t g_ascii_data_offset;  // NOLINT(bugprone-dynamic-static-initializers): set at run time
// The running interpreter's version as its text begins, cut to three
// characters ("3.1" for 3.14), for the check of the build's version.
extern char g_runtime_version[4];  // NOLINT(bugprone-dynamic-static-initializers): set at run time
// Learns these facts, once per process: whether the running interpreter is
// the build's own major.minor, where it keeps the characters of a fresh
// ASCII str, counted from the start of the object, and its version text.
bool learn_runtime() noexcept;

// The interpreter of the calling thread.
PyInterpreterState* current_interpreter() noexcept;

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
// The str of a text of the module's data, shared as a plain module's
// constant is: one character is the host's own str of that character, and
// a text of name characters is interned (a failure to intern leaves the
// str as it is, as the compiler's interning does). new_text is the same
// without the pending check, for loops that made sure of it.
inline PyObject* new_text(Text t) noexcept {
    PyObject* s = t.n == 1 ? PyUnicode_FromOrdinal(static_cast<unsigned char>(t.s[0])) : fresh_text(t);
    if (t.name_chars && s != nullptr) PyUnicode_InternInPlace(&s);
    return s;
}
inline Ref text(Text t) noexcept { return pending() ? Ref{} : steal(new_text(t)); }
// An interned str: names and keys that are looked up again. Each distinct
// name is interned once per execution and then handed out from a cache.
Ref name(Text t) noexcept;
inline Ref integer(long v) noexcept { return pending() ? Ref{} : steal(PyLong_FromLong(v)); }
inline Ref new_dict() noexcept { return pending() ? Ref{} : steal(PyDict_New()); }
inline Ref new_list(Py_ssize_t n) noexcept { return pending() ? Ref{} : steal(PyList_New(n)); }
inline Ref new_tuple(Py_ssize_t n) noexcept { return pending() ? Ref{} : steal(PyTuple_New(n)); }
inline Ref boolean(bool v) noexcept { return borrow(v ? Py_True : Py_False); }
inline Ref none() noexcept { return borrow(Py_None); }

// ---------------------------------------------------------------------------
// The line of the definition being run: the failure path names it in the
// traceback entry it adds.
void at_line(int line) noexcept;
inline bool at(int line = __builtin_LINE()) noexcept {
    at_line(line);
    return true;
}

// The module namespace and the host's builtins, valid while a definition runs.
PyObject* namespace_dict() noexcept;

// Reads a name as the module's code would: namespace, then builtins, else
// NameError "name '%U' is not defined".
Ref lookup(PyObject* key) noexcept;
Ref lookup(Text key) noexcept;

// Binds a name in the module namespace. bind() is a whole definition in one
// statement and records its line; store() ends a definition that began
// with at().
bool store(PyObject* key, PyObject* value) noexcept;
bool store(Text key, const Ref& value) noexcept;
inline bool bind(Text key, const Ref& value, int line = __builtin_LINE()) noexcept {
    at_line(line);
    return value && store(key, value);
}

// Adds a traceback entry named func at the current definition's line,
// keeping the pending exception whatever happens while making it.
void add_traceback(const char* func) noexcept;

// ---------------------------------------------------------------------------
// Calls with positional arguments only. A null argument (an earlier failure)
// makes the call fail without calling.
inline Ref getattr(const Ref& obj, Text attr) noexcept {
    if (!obj || pending()) return {};
    Ref key = name(attr);
    return key ? steal(PyObject_GetAttr(obj.get(), key.get())) : Ref{};
}

template <typename... Args>
Ref call(const Ref& callable, const Args&... args) noexcept {
    if (!callable || !(... && static_cast<bool>(args)) || pending()) return {};
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* argv[sizeof...(Args) + 1] = {nullptr, args.get()...};
    return steal(PyObject_Vectorcall(callable.get(), argv + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#elif PY_VERSION_HEX >= 0x03090000
    // Before 3.11 PyObject_Vectorcall is inline code of the build's headers
    // that reaches into private entry points of the runtime; a build may be
    // loaded by a later runtime, so call the exported function instead.
    PyObject* argv[sizeof...(Args) + 1] = {nullptr, args.get()...};
    return steal(PyObject_VectorcallDict(callable.get(), argv + 1,
                                         sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    // The 3.8 vectorcall helpers are inline code reaching into private
    // symbols whose signatures changed in 3.9; this entry point did not.
    return steal(PyObject_CallFunctionObjArgs(callable.get(), args.get()..., nullptr));
#endif
}

// Runs f on each element of an iterable, as a for loop would: a list or a
// tuple by index (its size read again at every step, since f may run code),
// anything else through its iterator. Stops at the first failure. The
// runtime is asked once per loop, not once per element.
template <typename A, typename F>
bool for_each_list(PyObject* list, F& f) noexcept {
    for (Py_ssize_t i = 0; i < A::list_size(list); ++i) {
        Ref item = borrow(A::list_item(list, i));  // held while f runs: f may drop it from the list
        if (!f(item.get())) return false;
    }
    return true;
}
template <typename A, typename F>
bool for_each_tuple(PyObject* tuple, F& f) noexcept {
    for (Py_ssize_t i = 0; i < A::tuple_size(tuple); ++i) {
        if (!f(A::tuple_item(tuple, i))) return false;
    }
    return true;
}

template <typename F>
bool for_each(PyObject* iterable, F&& f) noexcept {
    if (iterable == nullptr) return false;
    if (is_list(iterable)) {
        return g_own_runtime ? for_each_list<Access<true>>(iterable, f)
                             : for_each_list<Access<false>>(iterable, f);
    }
    if (is_tuple(iterable)) {
        return g_own_runtime ? for_each_tuple<Access<true>>(iterable, f)
                             : for_each_tuple<Access<false>>(iterable, f);
    }
    Ref it = steal(PyObject_GetIter(iterable));
    if (!it) return false;
    while (Ref item = steal(PyIter_Next(it.get()))) {
        if (!f(item.get())) return false;
    }
    return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
// Containers filled from compile-time tables: a new list (or tuple) of n
// new strs, made at its final size.
Ref str_sequence(const Text* items, Py_ssize_t n, bool tuple) noexcept;

template <std::size_t N>
Ref str_list(const Text (&items)[N]) noexcept {
    return str_sequence(items, static_cast<Py_ssize_t>(N), false);
}

template <std::size_t N>
Ref str_tuple(const Text (&items)[N]) noexcept {
    return str_sequence(items, static_cast<Py_ssize_t>(N), true);
}

// Fills a new dict key by key, in order; each set() runs only after the
// previous one succeeded, so the order of building is the order of reading.
class DictBuilder {
public:
    DictBuilder() noexcept : d_(new_dict()) {}
    bool ok() const noexcept { return static_cast<bool>(d_); }
    bool set(Text key, const Ref& value) noexcept {
        if (!d_ || !value) return false;
        Ref k = name(key);
        return k && PyDict_SetItem(d_.get(), k.get(), value.get()) == 0;
    }
    bool set(PyObject* key, const Ref& value) noexcept {
        return d_ && value && PyDict_SetItem(d_.get(), key, value.get()) == 0;
    }
    Ref take() noexcept { return static_cast<Ref&&>(d_); }

private:
    Ref d_;
};

// Calls compile of the re module found by name lookup with a pattern and
// optionally one flag read from that module: compile_text with a text of
// the source, compile_named with the text bound under a name. The reads
// happen in the order a call expression makes them.
Ref compile_text(Text pattern, Text flag = {}) noexcept;
Ref compile_named(Text pattern_name, Text flag = {}) noexcept;

// A profile build keeps every definition step out of line, so that the
// profile shows each step; a release build lets link-time optimization fold
// them into the sequence.
#ifdef NORVANE_PROFILE
#define NV_STEP __attribute__((noinline))
#else
#define NV_STEP
#endif

// ---------------------------------------------------------------------------
// The definitions of each subsystem, in the order the frame runs them.
// request_vocabulary.cpp
NV_STEP bool define_std_http_methods() noexcept;
NV_STEP bool define_extensions() noexcept;
NV_STEP bool define_mime_types() noexcept;
NV_STEP bool define_reserved_url_params() noexcept;
NV_STEP bool define_regex_or_extensions() noexcept;
NV_STEP bool define_regex_extension_case_insensitive() noexcept;
NV_STEP bool define_regex_extension() noexcept;
NV_STEP bool define_regex_all_params() noexcept;
NV_STEP bool define_regex_excluded_params() noexcept;
NV_STEP bool define_max_header_len() noexcept;
NV_STEP bool define_separators_and_wildcard() noexcept;
// names_and_limits.cpp
NV_STEP bool define_regex_version() noexcept;
NV_STEP bool define_regex_name_forbidden_chars() noexcept;
NV_STEP bool define_good_name_human_readable() noexcept;
NV_STEP bool define_regex_good_name_str() noexcept;
NV_STEP bool define_regex_good_name() noexcept;
NV_STEP bool define_length_limits() noexcept;
// encodings.cpp
NV_STEP bool define_py_encodings() noexcept;
NV_STEP bool define_gui_encodings() noexcept;
NV_STEP bool define_mysql_encodings() noexcept;
NV_STEP bool fill_mysql_encodings() noexcept;
// database_model.cpp
NV_STEP bool define_connect_status() noexcept;
NV_STEP bool define_attr_type() noexcept;
NV_STEP bool define_table_reflect_status() noexcept;
NV_STEP bool define_userfriendly_dbtypes() noexcept;
// access_control.cpp
NV_STEP bool define_permission_lists() noexcept;
NV_STEP bool define_default_auth_cfg() noexcept;

}  // namespace nv
