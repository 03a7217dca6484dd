// The definition context: its state for one execution, the name cache,
// lookup and binding, compiles, the sequences made from tables, and the
// traceback entry of a failure.
#include "context.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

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

// The installed source text's name beside the module: no finder takes a
// ".txt" suffix, so no import of the package looks at it.
constexpr const char kTextName[] = "constants.txt";
// A text larger than this is not the module's.
constexpr std::size_t kMaxText = std::size_t{1} << 24;

// True where the UTF-8 bytes hold a character that str.splitlines breaks a
// line at besides \n and \r: \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029.
// linecache splits the text so; the compiler, and so the table of lines,
// does not.
bool splits_elsewhere(const unsigned char* s, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = s[i];
        if (c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return true;
        if (c == 0xC2 && i + 1 < n && s[i + 1] == 0x85) return true;
        if (c == 0xE2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) return true;
    }
    return false;
}

// The text at path (a str), decoded as UTF-8, or null, an error possibly
// set: a path with a NUL, a file that cannot be read whole, a text that is
// not UTF-8 or that linecache would split where the compiler does not. The
// descriptor is closed on exec (another thread may fork and exec while it
// is open), and a FIFO in the text's place makes the read fail rather than
// wait.
PyObject* read_text(PyObject* path) noexcept {
#if defined(_WIN32)
    // No POSIX descriptors there; nor does the path, found by '/', exist
    // there: no statement, as without the text.
    (void)path;
    return nullptr;
#else
    if (!PyUnicode_Check(path)) return nullptr;
    Ref encoded = steal(PyUnicode_EncodeFSDefault(path));
    char* name = nullptr;
    Py_ssize_t name_len = 0;
    if (!encoded || PyBytes_AsStringAndSize(encoded.get(), &name, &name_len) != 0) return nullptr;
    for (Py_ssize_t i = 0; i < name_len; ++i) {
        if (name[i] == '\0') return nullptr;
    }
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    std::size_t size = 0;
    std::size_t capacity = std::size_t{1} << 14;
    char* buffer = static_cast<char*>(PyMem_Malloc(capacity));
    bool whole = false;
    while (buffer != nullptr) {
        const ssize_t got = read(fd, buffer + size, capacity - size);
        if (got <= 0) {
            whole = got == 0;  // the end; else an error, EINTR's too (no statement)
            break;
        }
        size += static_cast<std::size_t>(got);
        if (size < capacity) continue;
        if (capacity >= kMaxText) break;  // too long
        char* grown = static_cast<char*>(PyMem_Realloc(buffer, capacity * 2));
        if (grown == nullptr) PyMem_Free(buffer);
        buffer = grown;
        capacity *= 2;
    }
    close(fd);
    PyObject* text = nullptr;
    if (whole && !splits_elsewhere(reinterpret_cast<const unsigned char*>(buffer), size))
        text = PyUnicode_DecodeUTF8(buffer, static_cast<Py_ssize_t>(size), "strict");
    PyMem_Free(buffer);
    return text;
#endif
}

// What linecache calls, with no arguments, when a traceback's printing
// first needs a line of the file: the text, or None (no statement printed)
// for any failure. It raises nothing: linecache hands on anything but
// ImportError and OSError to the printing.
PyObject* source_text(PyObject* path, PyObject*) noexcept {
    PyObject* text = read_text(path);
    if (text != nullptr) return text;
    PyErr_Clear();
    return borrow(Py_None).release();
}

PyMethodDef g_source_text = {"source_text", &source_text, METH_NOARGS, nullptr};

// The path of the text beside the module, from __file__ as the failure
// finds it, or None where there is none: no str, or no directory. A str
// subclass counts as none: another runtime's str functions run its methods.
Ref text_path() noexcept {
    Ref file_key = interned("__file__");
    Ref file = file_key ? borrow(PyDict_GetItemWithError(g_namespace, file_key.get())) : Ref{};
    if (!file || !PyUnicode_CheckExact(file.get())) return none();
    const Py_ssize_t slash = PyUnicode_FindChar(file.get(), '/', 0, PyUnicode_GetLength(file.get()), -1);
    if (slash < 0) return none();
    Ref dir = steal(PyUnicode_Substring(file.get(), 0, slash + 1));
    Ref base = text(kTextName);
    return dir && base ? steal(PyUnicode_Concat(dir.get(), base.get())) : Ref{};
}

}  // namespace

// A traceback's printing asks linecache for the entry's line, and the
// module's own loader (the host's extension loader) has no source. So the
// failure puts into linecache's cache, under the traceback's file name,
// linecache's own lazy form of an entry: a 1-tuple of a callable, here one
// of this module bound to the text's path, which reads the text when the
// printing first needs it, and only then. Nothing is imported, read or
// opened here, and no loader or spec is made (3.15's linecache warns of
// some). Each failure sets the entry anew: linecache never checks a lazily
// read entry against its file, so an edit of the text since an earlier
// failure shows only so. Without linecache imported there is nothing to
// offer it to: the set-up's import of logging brings it in, and so does a
// host that prints through it.
void offer_source() noexcept {
    if (g_namespace == nullptr) return;
    PendingError saved;  // whatever fails below is cleared when it restores
    Ref linecache = imported("linecache");
    Ref cache = getattr(linecache, "cache");
    Ref key = text(kTraceFile);
    if (!cache || !PyDict_Check(cache.get()) || !key) return;
    // Whatever the path's making meets, the entry is still set anew: one of
    // an earlier failure may hold lines of a text since edited. Where not
    // even the entry can be made, that one goes.
    Ref path = text_path();
    if (!path) {
        PyErr_Clear();
        path = none();
    }
    Ref reader = steal(PyCFunction_NewEx(&g_source_text, path.get(), nullptr));
    Ref entry = reader ? tuple_of_one(reader.get()) : Ref{};
    if (entry && PyDict_SetItem(cache.get(), key.get(), entry.get()) == 0) return;
    PyErr_Clear();
    if (PyDict_DelItem(cache.get(), key.get()) != 0) PyErr_Clear();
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
