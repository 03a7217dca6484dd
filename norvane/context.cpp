// The definition context: its state for one execution, the name cache,
// lookup and binding, compiles, the sequences made from tables, and the
// traceback entry of a failure.
#include "context.hpp"

#include <cstdint>

namespace nv {
namespace {

constexpr const char kTraceFile[] = "norvane/constants";

// Raw pointers on purpose: nothing is torn down before the process ends, and
// a static destructor would run after the interpreter is gone.
PyObject* g_namespace = nullptr;  // the module namespace
PyObject* g_builtins = nullptr;   // fallback of every name lookup
int g_line = 1;                   // line of the definition being run

// Interned names by the address of their text (identical literals share one
// address), for the length of one execution: interning a name again would
// cost a str and a lookup in the interpreter's table each time.
constexpr std::size_t kNameSlots = 128;
struct CachedName {
    const char* text;
    PyObject* name;
};
CachedName g_names[kNameSlots] = {};

NV_STEP void release_names() noexcept {
    for (CachedName& slot : g_names) {
        Py_CLEAR(slot.name);
        slot.text = nullptr;
    }
}

}  // namespace

bool open_context(PyObject* module) noexcept {
    g_line = 1;
    g_namespace = borrow(PyModule_GetDict(module)).release();
    if (g_namespace == nullptr || !learn_runtime()) return false;
    Ref builtins_name = name("builtins");
    if (!builtins_name) return false;
    g_builtins = PyImport_ImportModuleLevelObject(builtins_name.get(), nullptr, nullptr, nullptr, 0);
    return g_builtins != nullptr;
}

PyObject* namespace_dict() noexcept { return g_namespace; }
PyObject* builtins_module() noexcept { return g_builtins; }

void end_definitions() noexcept { release_names(); }

void close_context() noexcept {
    {
        PendingError pending_error;  // releasing names runs no code, but keep the error aside
        release_names();
    }
    Py_CLEAR(g_namespace);
    Py_CLEAR(g_builtins);
}

void forget_context() noexcept { g_namespace = g_builtins = nullptr; }

void at_line(int line) noexcept { g_line = line; }

Ref interned(Text t) noexcept {
    if (pending()) return {};
    PyObject* s = fresh_text(t);
    // As PyUnicode_InternFromString does: a failure to intern leaves the
    // str as it is, still a correct key.
    if (s != nullptr) PyUnicode_InternInPlace(&s);
    return steal(s);
}

Ref name(Text t) noexcept {
    if (pending()) return {};
    std::size_t i = (reinterpret_cast<std::uintptr_t>(t.s) >> 3) % kNameSlots;
    for (std::size_t probes = 0; probes < kNameSlots; ++probes, i = (i + 1) % kNameSlots) {
        CachedName& slot = g_names[i];
        if (slot.text == t.s) return borrow(slot.name);
        if (slot.text == nullptr) {
            Ref made = interned(t);
            if (made) slot = {t.s, borrow(made.get()).release()};
            return made;
        }
    }
    return interned(t);  // full: still correct, just not cached
}

Ref lookup(PyObject* key) noexcept {
    if (key == nullptr || pending()) return {};
    if (PyObject* v = PyDict_GetItemWithError(g_namespace, key)) return borrow(v);
    if (PyErr_Occurred()) return {};
    Ref v = steal(PyObject_GetAttr(g_builtins, key));
    if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    }
    return v;
}

Ref lookup(Text key) noexcept {
    Ref k = name(key);
    return k ? lookup(k.get()) : Ref{};
}

bool store(PyObject* key, PyObject* value) noexcept {
    return key != nullptr && value != nullptr && PyDict_SetItem(g_namespace, key, value) == 0;
}

bool store(Text key, const Ref& value) noexcept {
    if (!value) return false;
    Ref k = name(key);
    return k && store(k.get(), value.get());
}

void add_traceback(const char* func) noexcept {
    PendingError pending;
    PyCodeObject* code = PyCode_NewEmpty(kTraceFile, func, g_line);
    if (code == nullptr) return;  // pending restores the original exception
    PyFrameObject* frame =
        g_namespace != nullptr ? PyFrame_New(PyThreadState_Get(), code, g_namespace, nullptr) : nullptr;
    Py_DECREF(code);
    if (frame == nullptr) return;
    pending.restore_copy();
    if (PyTraceBack_Here(frame) == 0) pending.forget();
    Py_DECREF(frame);
}

namespace {

// A module the host has imported already, from its table: the failure path
// runs no import of its own (an import reads files and runs their code,
// under the memory pressure that may be why the import failed).
Ref imported(Text module_name) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    Ref key = interned(module_name);
    return modules != nullptr && key ? borrow(PyDict_GetItemWithError(modules, key.get())) : Ref{};
}

}  // namespace

// The host's linecache asks the entry frame's globals for a loader, and the
// module's own (the host's extension loader) has no source: linecache then
// stops without looking along sys.path. A lazy entry for the file name,
// whose loader is the host's source loader of the text beside the module
// (the directory of __file__), has the traceback's printing read the text
// when it prints, and only then; nothing here reads it. An entry already
// there is left as it is (linecache's lazycache does so). Without linecache
// imported there is nothing to offer it to: the set-up's import of logging
// brings it in, and so does a host that prints through it.
void offer_source() noexcept {
    if (g_namespace == nullptr) return;
    PendingError saved;  // whatever fails below is cleared when it restores
    Ref linecache = imported("linecache");
    if (!linecache) return;
    Ref file_key = interned("__file__");
    Ref file = file_key ? borrow(PyDict_GetItemWithError(g_namespace, file_key.get())) : Ref{};
    if (!file || !PyUnicode_Check(file.get())) return;
    const Py_ssize_t slash = PyUnicode_FindChar(file.get(), '/', 0, PyUnicode_GetLength(file.get()), -1);
    if (slash < 0) return;
    Ref dir = steal(PyUnicode_Substring(file.get(), 0, slash + 1));
    Ref base = text("constants");
    Ref path = dir && base ? steal(PyUnicode_Concat(dir.get(), base.get())) : Ref{};
    if (!path) return;
    // The host's own loader and spec types, imported when it started
    // (CPython's frozen modules, PyPy's under importlib's names);
    // importlib.machinery only where they are not there.
    Ref loaders = imported("_frozen_importlib_external");
    if (!loaders && !pending()) loaders = imported("importlib._bootstrap_external");
    if (!loaders && !pending()) loaders = steal(PyImport_ImportModule("importlib.machinery"));
    Ref specs = imported("_frozen_importlib");
    if (!specs && !pending()) specs = imported("importlib._bootstrap");
    if (!specs && !pending()) specs = steal(PyImport_ImportModule("importlib.machinery"));
    Ref module_name = text("norvane.constants");
    Ref loader = call(getattr(loaders, "SourceFileLoader"), module_name, path);
    // The spec beside the loader, as a module's globals have them: 3.15's
    // linecache warns (DeprecationWarning) of globals whose __spec__ has no
    // loader.
    Ref spec = call(getattr(specs, "ModuleSpec"), module_name, loader);
    DictBuilder globals;
    if (!spec || !globals.set("__name__", module_name) || !globals.set("__loader__", loader)
        || !globals.set("__spec__", spec))
        return;
    call(getattr(linecache, "lazycache"), text(kTraceFile), globals.take());
}

namespace {

Ref compile_with(Ref re_compile, const Ref& pattern, Text flag) noexcept {
    if (!re_compile || !pattern) return {};
    if (flag.s == nullptr) return call(re_compile, pattern);
    return call(re_compile, pattern, getattr(lookup("re"), flag));
}

}  // namespace

Ref compile_text(Text pattern, Text flag) noexcept {
    Ref re_compile = getattr(lookup("re"), "compile");
    if (!re_compile) return {};
    return compile_with(static_cast<Ref&&>(re_compile), text(pattern), flag);
}

Ref compile_named(Text pattern_name, Text flag) noexcept {
    Ref re_compile = getattr(lookup("re"), "compile");
    if (!re_compile) return {};
    return compile_with(static_cast<Ref&&>(re_compile), lookup(pattern_name), flag);
}

namespace {

// Takes an item over (owned pointers, or references released as they go),
// or drops it.
PyObject* take(PyObject* item) noexcept { return item; }
PyObject* take(Ref& item) noexcept { return item.release(); }
void drop(PyObject* item) noexcept { Py_DECREF(item); }
void drop(Ref& item) noexcept { item = Ref{}; }

// A new sequence of n items made already, taking them over, on failure
// too. On the own runtime the container is made and filled with nothing in
// between that could allocate. On another, a list grows by appends, which
// make no object, so no collection and no Python code can run while it is
// half-filled; a tuple is the tuple of that list, made by the type's call.
template <typename Item>
Ref sequence_of(Item* items, Py_ssize_t n, bool tuple) noexcept {
    if (g_own_runtime) {
        Ref seq = tuple ? new_tuple(n) : new_list(n);
        if (!seq) {
            for (Py_ssize_t i = 0; i < n; ++i) drop(items[i]);
            return {};
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (tuple) {
                own::fill_tuple(seq.get(), i, take(items[i]));
            } else {
                own::fill_list(seq.get(), i, take(items[i]));
            }
        }
        return seq;
    }
    Ref list = new_list(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = steal(take(items[i]));  // released here whatever happens
        if (list && PyList_Append(list.get(), item.get()) != 0) list = Ref{};
    }
    if (!tuple || !list) return list;
    return call(borrow(reinterpret_cast<PyObject*>(&PyTuple_Type)), list);
}

}  // namespace

Ref list_of(Ref* items, Py_ssize_t n) noexcept { return sequence_of(items, n, false); }

Ref tuple_of_one(PyObject* item) noexcept {
    Py_INCREF(item);
    return sequence_of(&item, 1, true);
}

Ref str_sequence(const char* chars, const PackedText* items, Py_ssize_t n, bool tuple) noexcept {
    if (pending() || n > kMaxSequence) return {};
    // Owned strs, only the first `made` set: a plain array costs less than
    // references of sixteen slots, most of them unused.
    PyObject* strs[kMaxSequence];
    Py_ssize_t made = 0;
    while (made < n && (strs[made] = new_text(unpack(chars, items[made]))) != nullptr) ++made;
    if (made == n) return sequence_of(strs, n, tuple);
    while (made > 0) Py_DECREF(strs[--made]);  // kept by no sequence
    return {};
}

}  // namespace nv
