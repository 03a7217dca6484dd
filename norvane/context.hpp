// The definition context: what every definition works with while the
// execution step runs the sequence. The module namespace and the builtins
// it falls back to, the line of the definition being run, the name cache,
// name lookup and binding, calls, pattern compiles, loops, the makers of
// values from the module's texts, and the traceback entry of a failure.
#pragma once

#include "definition_lines.hpp"  // generated from norvane/constants
#include "ref.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace nv {

// A profile build keeps every definition step out of line, so that the
// profile shows each step; a release build lets link-time optimization fold
// them into the sequence.
#ifdef NORVANE_PROFILE
#define NV_STEP NV_NOINLINE
#else
#define NV_STEP
#endif

// ---------------------------------------------------------------------------
// One execution's context. open_context holds the module namespace and the
// host's builtins module; end_definitions drops what only the definitions
// needed once they all succeeded; close_context releases everything after a
// failure, keeping the pending exception; forget_context forgets it all
// once the runtime has been finalized (its objects may be freed already).
bool open_context(PyObject* module) noexcept;
PyObject* namespace_dict() noexcept;
PyObject* builtins_module() noexcept;
void end_definitions() noexcept;
void close_context() noexcept;
void forget_context() noexcept;

// The pending exception, saved across work that must not disturb it.
class PendingError {
public:
    PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError() { restore(); }

    // Sets the saved exception again while keeping a copy, so that it can be
    // put back should the work that follows fail.
    void restore_copy() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        Py_XINCREF(exc_);
        PyErr_SetRaisedException(exc_);
#else
        Py_XINCREF(type_);
        Py_XINCREF(value_);
        Py_XINCREF(tb_);
        PyErr_Restore(type_, value_, tb_);
#endif
    }
    // Forgets the copy: the exception now pending is the one to keep.
    void forget() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        Py_CLEAR(exc_);
#else
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(tb_);
#endif
    }
    // Replaces whatever is pending by the saved exception.
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        if (exc_ == nullptr) return;
        PyErr_Clear();
        PyErr_SetRaisedException(exc_);
        exc_ = nullptr;
#else
        if (type_ == nullptr) return;
        PyErr_Clear();
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
};

// ---------------------------------------------------------------------------
// The makers below do nothing while an earlier failure is pending: the C API
// must not run with an exception set (some calls would clear it), and an
// expression may combine several makers whose order of evaluation C++
// leaves open.
inline bool pending() noexcept { return PyErr_Occurred() != nullptr; }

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
// An interned str, made anew: for names looked up outside an execution.
Ref interned(Text t) noexcept;
// An interned str: names and keys that are looked up again. Each distinct
// name is interned once per execution and then handed out from a cache.
Ref name(Text t) noexcept;
inline Ref integer(long v) noexcept { return pending() ? Ref{} : steal(PyLong_FromLong(v)); }
inline Ref new_dict() noexcept { return pending() ? Ref{} : steal(PyDict_New()); }
inline Ref new_list(Py_ssize_t n) noexcept { return pending() ? Ref{} : steal(PyList_New(n)); }
inline Ref new_tuple(Py_ssize_t n) noexcept { return pending() ? Ref{} : steal(PyTuple_New(n)); }
inline Ref boolean(bool v) noexcept { return pending() ? Ref{} : borrow(v ? Py_True : Py_False); }
inline Ref none() noexcept { return borrow(Py_None); }

// ---------------------------------------------------------------------------
// The line of the definition being run, in the module's source text (the
// table of line::): the failure path names it in the traceback entry it adds.
void at_line(int line) noexcept;

// Reads a name as the module's code would: namespace, then builtins, else
// NameError "name '%U' is not defined".
Ref lookup(PyObject* key) noexcept;
Ref lookup(Text key) noexcept;

// Binds a name in the module namespace. bind() is a whole definition in one
// statement and records its line (a failure making the value is that
// statement's too: the line is read only once the step has failed);
// store() ends a definition that began with at_line().
bool store(PyObject* key, PyObject* value) noexcept;
bool store(Text key, const Ref& value) noexcept;
inline bool bind(Text key, const Ref& value, int line) noexcept {
    at_line(line);
    return value && store(key, value);
}

// Adds a traceback entry named func at the current definition's line,
// keeping the pending exception whatever happens while making it.
void add_traceback(const char* func) noexcept;
// Lets a traceback's printing find the failing statement in the source text
// installed beside the module; keeps the pending exception, and any failure
// of its own only leaves the statement unprinted.
void offer_source() noexcept;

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

// Calls compile of the re module found by name lookup with a pattern and
// optionally one flag read from that module: compile_text with a text of
// the source, compile_named with the text bound under a name. The reads
// happen in the order a call expression makes them.
Ref compile_text(Text pattern, Text flag = {}) noexcept;
Ref compile_named(Text pattern_name, Text flag = {}) noexcept;

// ---------------------------------------------------------------------------
// Runs f on each element of an iterable, as a for loop would: on the own
// runtime an exact list or tuple by index (its size read again at every
// step, since f may run code), anything else through its iterator,
// subclasses included, since a subclass may iterate as it likes. The
// iterators of list and tuple read the same items in the same way, so
// on another runtime everything goes through the iterator. Stops at the
// first failure.
template <typename F>
bool for_each(PyObject* iterable, F&& f) noexcept {
    if (iterable == nullptr) return false;
    if (g_own_runtime && is_exact(iterable, &PyList_Type)) {
        for (Py_ssize_t i = 0; i < own::list_size(iterable); ++i) {
            Ref item = borrow(own::list_item(iterable, i));  // held while f runs: f may drop it from the list
            if (!f(item.get())) return false;
        }
        return true;
    }
    if (g_own_runtime && is_exact(iterable, &PyTuple_Type)) {
        for (Py_ssize_t i = 0; i < own::tuple_size(iterable); ++i) {
            if (!f(own::tuple_item(iterable, i))) return false;
        }
        return true;
    }
    Ref it = steal(PyObject_GetIter(iterable));
    if (!it) return false;
    while (Ref item = steal(PyIter_Next(it.get()))) {
        if (!f(item.get())) return false;
    }
    return !PyErr_Occurred();
}

// The item at index i of a list just made, that nothing else has seen: on
// another runtime through the subscript, with a small int, which the
// runtime keeps and hands out without allocating.
inline Ref fresh_list_item(PyObject* list, Py_ssize_t i) noexcept {
    if (g_own_runtime) return borrow(own::list_item(list, i));
    Ref index = integer(i);
    return index ? steal(PyObject_GetItem(list, index.get())) : Ref{};
}

// ---------------------------------------------------------------------------
// Containers filled from compile-time tables: a new list (or tuple) of n
// new strs. The strs are made first and the container last, filled at
// once: a container with empty slots is never reachable while anything
// can allocate (any allocation can run the collector, and its callbacks
// run Python code).
inline constexpr Py_ssize_t kMaxSequence = 16;
Ref str_sequence(const char* chars, const PackedText* items, Py_ssize_t n, bool tuple) noexcept;

template <std::size_t N, std::size_t C>
Ref str_list(const PackedTexts<N, C>& items) noexcept {
    static_assert(N <= kMaxSequence);
    return str_sequence(items.chars, items.texts, static_cast<Py_ssize_t>(N), false);
}

template <std::size_t N, std::size_t C>
Ref str_tuple(const PackedTexts<N, C>& items) noexcept {
    static_assert(N <= kMaxSequence);
    return str_sequence(items.chars, items.texts, static_cast<Py_ssize_t>(N), true);
}

// A new list of n items, taking them over: made and filled with nothing
// in between that could run code. tuple_of_one: a new tuple of one item,
// held anew.
Ref list_of(Ref* items, Py_ssize_t n) noexcept;
Ref tuple_of_one(PyObject* item) noexcept;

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

}  // namespace nv
