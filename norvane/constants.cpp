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
// Set while the execution step that took over g_module runs: the module is
// then half-built, and code the definitions run (a patched re.compile,
// another thread) must not be handed it as if it were complete.
bool g_initializing = false;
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

// --- Definitions of the frame itself -------------------------------------

// Imports a host module by absolute name, with the module namespace as
// globals, and binds it under its own name.
bool import_host(Text module, int line = __builtin_LINE()) noexcept {
    at_line(line);
    Ref key = name(module);
    Ref locals = new_dict();
    Ref fromlist = new_tuple(0);
    if (!key || !locals || !fromlist) return false;
    Ref mod =
        steal(PyImport_ImportModuleLevelObject(key.get(), g_namespace, locals.get(), fromlist.get(), 0));
    return mod && store(key.get(), mod.get());
}

NV_STEP bool define_logging() noexcept { return import_host("logging"); }

NV_STEP bool define_re() noexcept { return import_host("re"); }

NV_STEP bool define_threading() noexcept { return import_host("threading"); }

NV_STEP bool define_log() noexcept {
    return bind("log", call(getattr(lookup("logging"), "getLogger"), text("norvane")));
}

NV_STEP bool define_push_pull_semaphore() noexcept {
    return bind("push_pull_semaphore", call(getattr(lookup("threading"), "RLock")));
}

// The definition sequence, one step per row in the module's order, with the
// names each step binds. Each step records its own line for the traceback
// entry of a failure. The table is a list of template arguments rather than
// an array of function pointers: the loop over it is then unrolled at compile
// time into the direct calls of a hand-written chain, where an array would
// cost a load-time relocation per row and an indirect call per step.
using Step = bool (*)() noexcept;
template <Step... Steps>
struct Sequence {
    static constexpr std::size_t size = sizeof...(Steps);
    // The loop over the rows, unrolled at compile time into direct calls.
    static bool run() noexcept { return (... && Steps()); }
};
// clang-format off
using DefinitionSequence = Sequence<
    define_logging,                           //  1 logging
    define_re,                                //  2 re
    define_threading,                         //  3 threading
    define_log,                               //  4 log
    define_std_http_methods,                  //  5 STD_HTTP_METHODS
    define_extensions,                        //  6 EXTENSIONS
    define_mime_types,                        //  7 MIME_TYPES
    define_permission_lists,                  //  8 querydef_permissions, userdef_permissions, dbdef_permissions
    define_reserved_url_params,               //  9 RESERVED_URL_PARAMS
    define_py_encodings,                      // 10 PY_ENCODINGS
    define_gui_encodings,                     // 11 GUI_ENCODINGS
    define_mysql_encodings,                   // 12 MYSQL_ENCODINGS
    fill_mysql_encodings,                     // 13 enc, alias
    define_regex_or_extensions,               // 14 regex_or_extensions
    define_regex_extension_case_insensitive,  // 15 regex_extension_case_insensitive
    define_regex_extension,                   // 16 regex_extension
    define_regex_version,                     // 17 regex_version
    define_regex_name_forbidden_chars,        // 18 regex_name_forbidden_chars
    define_good_name_human_readable,          // 19 good_name_human_readable
    define_regex_good_name_str,               // 20 regex_good_name_str
    define_regex_good_name,                   // 21 regex_good_name
    define_regex_all_params,                  // 22 regex_all_params
    define_regex_excluded_params,             // 23 regex_excluded_params
    define_length_limits,                     // 24 ID_MAX_LEN, PASSWORD_MAX_LEN, APIKEY_MAX_LEN, DESC_MAX_LEN, EMAIL_MAX_LEN
    define_max_header_len,                    // 25 MAX_HEADER_LEN
    define_separators_and_wildcard,           // 26 DEFAULT_SEPARATOR, ALT_SEPARATOR, DEFAULT_WILDCARD
    define_push_pull_semaphore,               // 27 push_pull_semaphore
    define_connect_status,                    // 28 ConnectStatus
    define_attr_type,                         // 29 AttrType
    define_table_reflect_status,              // 30 TableReflectStatus
    define_userfriendly_dbtypes,              // 31 USERFRIENDLY_DBTYPES
    define_default_auth_cfg                   // 32 DEFAULT_AUTH_CFG
>;
// clang-format on
static_assert(DefinitionSequence::size == 32, "the sequence has 32 steps");

bool run_definitions() noexcept { return DefinitionSequence::run(); }

// --- Creation step --------------------------------------------------------

// Copies one attribute of the import spec into the new module's namespace.
// A missing attribute is skipped; any other error ends creation.
bool copy_spec_attr(PyObject* spec, PyObject* ns, Text attr, Text key, bool copy_none) {
    Ref attr_name = interned(attr);
    if (!attr_name) return false;
    Ref v = steal(PyObject_GetAttr(spec, attr_name.get()));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (!copy_none && v.get() == Py_None) return true;
    Ref k = interned(key);
    return k && PyDict_SetItem(ns, k.get(), v.get()) == 0;
}

PyObject* still_initializing() noexcept {
    PyErr_SetString(PyExc_ImportError,
                    "norvane.constants is still being initialized: it cannot be handed out before its "
                    "initialization completes");
    return nullptr;
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*def*/) {
    if (!learn_runtime()) return nullptr;
    PyInterpreterState* interp = current_interpreter();
    const std::int64_t id = interp != nullptr ? PyInterpreterState_GetID(interp) : -1;
    if (id == -1) return nullptr;
    if (g_owner_interpreter == -1) {
        // A runtime initialized again after finalization gives its main
        // interpreter the old ID; only this hook tells the two apart.
        if (Py_AtExit(&forget_finalized_runtime) != 0) {
            PyErr_Format(PyExc_ImportError,
                         "norvane.constants cannot register its finalization hook (Py_AtExit table full)");
            return nullptr;
        }
        g_owner_interpreter = id;
    } else if (g_runtime_gone || id != g_owner_interpreter) {
        PyErr_Format(PyExc_ImportError,
                     "Interpreter change detected - this module can only be loaded into one "
                     "interpreter per process.");
        return nullptr;
    }
    if (g_module != nullptr) {
        if (g_initializing) return still_initializing();
        return borrow(g_module).release();
    }

    Ref name_attr = interned("name");
    Ref spec_name = name_attr ? steal(PyObject_GetAttr(spec, name_attr.get())) : Ref{};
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
    if (!learn_runtime()) return false;
    const char* rt = g_runtime_version;
    if (kCompiledVersion[0] == rt[0] && kCompiledVersion[2] == rt[2]) return true;
    // "compiletime version %s of module '%.100s' does not match runtime
    // version %s", put together by hand: the parts are short and known.
    char message[200];
    char* out = message;
    auto put = [&out](const char* part) {
        while (*part != '\0') *out++ = *part++;
    };
    put("compiletime version ");
    put(kCompiledVersion);
    put(" of module '");
    put(kModuleName);
    put("' does not match runtime version ");
    put(rt);
    *out = '\0';
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// Undoes this execution's own module-table entry, if it still holds the
// module, so that a later import cannot return a half-made module. The key
// is the one registration used: making a new one could fail for want of
// memory and leave the entry behind.
void unregister(PyObject* module, PyObject* key) {
    PendingError pending;
    PyObject* modules = PyImport_GetModuleDict();
    if (modules != nullptr) {
        PyObject* held = PyDict_GetItemWithError(modules, key);
        if (held == module) PyDict_DelItem(modules, key);
    }
}

int exec_module(PyObject* module) {
    // 1. Never initialized twice.
    if (g_module != nullptr) {
        if (g_initializing) {
            still_initializing();
            return -1;
        }
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module 'constants' has already been imported. Re-initialisation is not "
                     "supported.");
        return -1;
    }
    // 2. Version check.
    if (!check_version()) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, kTraceFunc);
        return -1;
    }
    // 3. Take-over. From here on a failure carries a traceback entry.
    g_line = 1;
    g_module = borrow(module).release();
    g_initializing = true;
    Ref registered_key;  // set once this execution has registered the module
    bool ok = false;
    do {
        g_namespace = borrow(PyModule_GetDict(module)).release();
        if (g_namespace == nullptr || !learn_runtime()) break;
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
            registered_key = static_cast<Ref&&>(key);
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
        g_initializing = false;
        release_names();
        return 0;
    }

    // The module stays "still initializing" until everything below is done:
    // making the traceback entry can run the collector, and with it Python
    // code (gc callbacks, __del__) that may ask for the module again.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, kTraceFunc);
    add_traceback(kTraceFunc);
    {
        PendingError pending_error;  // releasing names runs no code, but keep the error aside
        release_names();
    }
    if (registered_key) unregister(module, registered_key.get());
    release_state();
    g_initializing = false;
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
