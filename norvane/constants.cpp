// norvane.constants: the module frame. The entry, the creation and execution
// steps, the process-wide state, failure reporting and the definition
// sequence that binds every attribute in its fixed order.
#include "module.hpp"

#include <frameobject.h>

#include <cstdint>

namespace nv {
namespace {

// --- Process-wide state (one copy whatever the number of interpreters) ----
// Raw pointers on purpose: nothing is torn down before the process ends, and
// a static destructor would run after the interpreter is gone.
std::int64_t g_owner_interpreter = -1;
PyObject* g_module = nullptr;     // the module an execution step took over
PyObject* g_namespace = nullptr;  // its attribute dictionary
PyObject* g_builtins = nullptr;   // fallback of every name lookup
int g_line = 1;                   // line of the definition being run
// Set once the runtime that owned the module has been finalized: the
// pointers above then name objects of a runtime that no longer exists.
bool g_runtime_gone = false;

constexpr const char kModuleName[] = "norvane.constants";
constexpr const char kTraceFile[] = "norvane/constants";
constexpr const char kTraceFunc[] = "init norvane.constants";

// The interpreter's compile-time version text: major.minor cut to three
// characters, exactly as the runtime text is cut.
constexpr char digit(int d) { return static_cast<char>('0' + d % 10); }
constexpr char kCompiledVersion[4] = {
    digit(PY_MAJOR_VERSION), '.',
    PY_MINOR_VERSION >= 10 ? digit(PY_MINOR_VERSION / 10) : digit(PY_MINOR_VERSION), '\0'};

// --- The pending exception, saved across work that must not disturb it ---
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

PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    // 3.8 has no public getter, and its private one is not exported by
    // later runtimes that may load this build. The field read here is the
    // third pointer of the thread state in every version from 3.8 to 3.13.
    return PyThreadState_Get()->interp;
#endif
}

// Interned names by the address of their text (identical literals share one
// address), for the length of one execution: interning a name again would
// cost a str and a lookup in the interpreter's table each time.
constexpr std::size_t kNameSlots = 128;
struct CachedName {
    const char* text;
    PyObject* name;
};
CachedName g_names[kNameSlots] = {};

void release_names() noexcept {
    for (CachedName& slot : g_names) {
        Py_CLEAR(slot.name);
        slot.text = nullptr;
    }
}

// Runs after Py_FinalizeEx, when the interpreter is gone: its objects may
// be freed already, so they are forgotten, never released.
void forget_finalized_runtime() noexcept {
    g_runtime_gone = true;
    g_module = g_namespace = g_builtins = nullptr;
}

void release_state() noexcept {
    Py_CLEAR(g_namespace);
    Py_CLEAR(g_builtins);
    Py_CLEAR(g_module);
}

}  // namespace

// --- Tools of module.hpp that need the frame's state ---------------------
void at_line(int line) noexcept { g_line = line; }

Py_ssize_t g_ascii_data_offset = 0;

// Asks the runtime where a fresh ASCII str keeps its characters: for such a
// str the UTF-8 form is the text itself, so the exported accessor returns a
// pointer into the object. The layout is the runtime's for the life of the
// process, so one probe serves every later execution.
bool learn_ascii_layout() noexcept {
    if (g_ascii_data_offset != 0) return true;
    PyObject* probe = PyUnicode_FromStringAndSize("nv", 2);
    if (probe == nullptr) return false;
    const char* data = PyUnicode_AsUTF8AndSize(probe, nullptr);
    if (data != nullptr) g_ascii_data_offset = data - reinterpret_cast<const char*>(probe);
    Py_DECREF(probe);
    return data != nullptr;
}

Ref name(Text t) noexcept {
    if (pending()) return {};
    std::size_t i = (reinterpret_cast<std::uintptr_t>(t.s) >> 3) % kNameSlots;
    for (std::size_t probes = 0; probes < kNameSlots; ++probes, i = (i + 1) % kNameSlots) {
        CachedName& slot = g_names[i];
        if (slot.text == t.s) return borrow(slot.name);
        if (slot.text == nullptr) {
            Ref made = steal(PyUnicode_InternFromString(t.s));
            if (made) slot = {t.s, borrow(made.get()).release()};
            return made;
        }
    }
    return steal(PyUnicode_InternFromString(t.s));  // full: still correct, just not cached
}
PyObject* namespace_dict() noexcept { return g_namespace; }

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

Ref str_sequence(const Text* items, Py_ssize_t n, bool tuple) noexcept {
    Ref seq = tuple ? new_tuple(n) : new_list(n);
    if (!seq) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref s = text(items[i]);
        if (!s) return {};
        if (tuple) {
            PyTuple_SET_ITEM(seq.get(), i, s.release());
        } else {
            PyList_SET_ITEM(seq.get(), i, s.release());
        }
    }
    return seq;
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
    PyObject* globals = g_namespace != nullptr ? g_namespace : PyEval_GetGlobals();
    PyFrameObject* frame =
        globals != nullptr ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_DECREF(code);
    if (frame == nullptr) return;
    pending.restore_copy();
    if (PyTraceBack_Here(frame) == 0) pending.forget();
    Py_DECREF(frame);
}

namespace {
Ref compile_with(Ref re_compile, const Ref& pattern, const char* flag) noexcept {
    if (!re_compile || !pattern) return {};
    if (flag == nullptr) return call(re_compile, pattern);
    return call(re_compile, pattern, getattr(lookup("re"), flag));
}
}  // namespace

Ref compile_text(Text pattern, const char* flag) noexcept {
    Ref re_compile = getattr(lookup("re"), "compile");
    if (!re_compile) return {};
    return compile_with(static_cast<Ref&&>(re_compile), text(pattern), flag);
}

Ref compile_named(Text pattern_name, const char* flag) noexcept {
    Ref re_compile = getattr(lookup("re"), "compile");
    if (!re_compile) return {};
    return compile_with(static_cast<Ref&&>(re_compile), lookup(pattern_name), flag);
}

namespace {

// --- Definitions of the frame itself -------------------------------------

// Imports a host module by absolute name, with the module namespace as
// globals, and binds it under its own name.
bool import_host(Text module, int line = __builtin_LINE()) {
    at_line(line);
    Ref key = name(module);
    Ref locals = new_dict();
    Ref fromlist = new_tuple(0);
    if (!key || !locals || !fromlist) return false;
    Ref mod =
        steal(PyImport_ImportModuleLevelObject(key.get(), g_namespace, locals.get(), fromlist.get(), 0));
    return mod && store(key.get(), mod.get());
}

bool define_logging() { return import_host("logging"); }

bool define_re() { return import_host("re"); }

bool define_threading() { return import_host("threading"); }

bool define_log() { return bind("log", call(getattr(lookup("logging"), "getLogger"), text("norvane"))); }

bool define_push_pull_semaphore() {
    return bind("push_pull_semaphore", call(getattr(lookup("threading"), "RLock")));
}

// The definition sequence: one row per definition, in the module's order.
bool run_definitions() {
    return define_logging() && define_re() && define_threading() && define_log() && define_std_http_methods()
           && define_extensions() && define_mime_types() && define_permission_lists()
           && define_reserved_url_params() && define_py_encodings() && define_gui_encodings()
           && define_mysql_encodings() && fill_mysql_encodings() && define_regex_or_extensions()
           && define_regex_extension_case_insensitive() && define_regex_extension() && define_regex_version()
           && define_regex_name_forbidden_chars() && define_good_name_human_readable()
           && define_regex_good_name_str() && define_regex_good_name() && define_regex_all_params()
           && define_regex_excluded_params() && define_length_limits() && define_max_header_len()
           && define_separators_and_wildcard() && define_push_pull_semaphore() && define_connect_status()
           && define_attr_type() && define_table_reflect_status() && define_userfriendly_dbtypes()
           && define_default_auth_cfg();
}

// --- Creation step --------------------------------------------------------

// Copies one attribute of the import spec into the new module's namespace.
// A missing attribute is skipped; any other error ends creation.
bool copy_spec_attr(PyObject* spec, PyObject* ns, const char* attr, const char* key, bool copy_none) {
    Ref v = steal(PyObject_GetAttrString(spec, attr));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (!copy_none && v.get() == Py_None) return true;
    return PyDict_SetItemString(ns, key, v.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*def*/) {
    const std::int64_t id = PyInterpreterState_GetID(current_interpreter());
    if (id == -1) return nullptr;
    if (g_owner_interpreter == -1) {
        // A runtime initialized again after finalization gives its main
        // interpreter the old ID; only this hook tells the two apart.
        if (Py_AtExit(&forget_finalized_runtime) != 0) {
            PyErr_SetString(PyExc_ImportError,
                            "norvane.constants cannot register its finalization hook (Py_AtExit table full)");
            return nullptr;
        }
        g_owner_interpreter = id;
    } else if (g_runtime_gone || id != g_owner_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g_module != nullptr) return borrow(g_module).release();

    Ref spec_name = steal(PyObject_GetAttrString(spec, "name"));
    if (!spec_name) return nullptr;
    Ref module = steal(PyModule_NewObject(spec_name.get()));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module.get());
    if (ns == nullptr || !copy_spec_attr(spec, ns, "loader", "__loader__", true)
        || !copy_spec_attr(spec, ns, "origin", "__file__", true)
        || !copy_spec_attr(spec, ns, "parent", "__package__", true)
        || !copy_spec_attr(spec, ns, "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module.release();
}

// --- Execution step -------------------------------------------------------

// Warns when the runtime's major digit or first minor digit differs from
// the build's. Fails only when the warning is raised as an error.
bool check_version() {
    const char* runtime = Py_GetVersion();
    char rt[4] = {runtime[0], '\0', '\0', '\0'};
    if (rt[0] != '\0') {
        rt[1] = runtime[1];
        if (rt[1] != '\0') rt[2] = runtime[2];
    }
    if (kCompiledVersion[0] == rt[0] && kCompiledVersion[2] == rt[2]) return true;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  kCompiledVersion, kModuleName, rt);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// Undoes this execution's own module-table entry, if it still holds the
// module, so that a later import cannot return a half-made module.
void unregister(PyObject* module) {
    PendingError pending;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* key = PyUnicode_FromString(kModuleName);
    if (modules != nullptr && key != nullptr) {
        PyObject* held = PyDict_GetItemWithError(modules, key);
        if (held == module) PyDict_DelItem(modules, key);
    }
    Py_XDECREF(key);
}

int exec_module(PyObject* module) {
    // 1. Never initialized twice.
    if (g_module != nullptr) {
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'constants' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    // 2. Version check.
    if (!check_version()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, kTraceFunc);
        return -1;
    }
    // 3. Take-over. From here on a failure carries a traceback entry.
    g_line = 1;
    g_module = borrow(module).release();
    bool registered_here = false;
    bool ok = false;
    do {
        g_namespace = borrow(PyModule_GetDict(module)).release();
        if (g_namespace == nullptr || !learn_ascii_layout()) break;
        Ref builtins_name = name("builtins");
        if (!builtins_name) break;
        g_builtins = PyImport_ImportModuleLevelObject(builtins_name.get(), nullptr, nullptr, nullptr, 0);
        if (g_builtins == nullptr) break;
        // 4. __builtins__.
        if (!store("__builtins__", borrow(g_builtins))) break;
        // 5. Registration, only where the key is absent.
        PyObject* modules = PyImport_GetModuleDict();
        Ref key = text(kModuleName);
        if (modules == nullptr || !key) break;
        PyObject* held = PyDict_GetItemWithError(modules, key.get());
        if (held == nullptr) {
            if (PyErr_Occurred() || PyDict_SetItem(modules, key.get(), module) < 0) break;
            registered_here = true;
        }
        // 6. The definition sequence.
        if (!run_definitions()) break;
        // 7. __test__.
        g_line = 1;
        Ref test = new_dict();
        if (!test || !store("__test__", test)) break;
        ok = true;
    } while (false);
    if (ok) {
        release_names();
        return 0;
    }

    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, kTraceFunc);
    add_traceback(kTraceFunc);
    {
        PendingError pending_error;  // releasing names runs no code, but keep the error aside
        release_names();
    }
    if (registered_here) unregister(module);
    release_state();
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyMethodDef g_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "constants",
    "Module with application wide common elements.\n\nStatic, regex, useful classes.\n\n",
    0,
    g_methods,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace nv

// The one exported symbol; 3.8's PyMODINIT_FUNC does not mark it visible.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_constants(void) {
    return PyModuleDef_Init(&nv::g_def);
}
