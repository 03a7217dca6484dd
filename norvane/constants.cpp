// norvane.constants: the module frame. The entry, the creation and execution
// steps, the process-wide state, the definition sequence that binds every
// attribute in its fixed order, and the exit hook.
#include "context.hpp"
#include "definitions.hpp"
#include "runtime.hpp"

#ifdef NORVANE_HAVE_ATFORK
#include <pthread.h>
#endif

#include <cstdint>

namespace nv {
namespace {

// --- Process-wide state (one copy whatever the number of interpreters) ----
// Raw pointers on purpose: nothing is torn down before the process ends, and
// a static destructor would run after the interpreter is gone.
std::int64_t g_owner_interpreter = -1;
PyObject* g_module = nullptr;  // the module an execution step took over
// Set while an execution step runs, from its guard to its last release: a
// module is then half-built or about to be, and code that the step runs (a
// warning handler, a patched re.compile, another thread, a collector
// callback) must neither be handed it nor start a second one.
bool g_initializing = false;
// Whether a fork left the claim without the thread that set
// g_initializing: a child forked by another thread while the step ran has
// no thread to finish that step, so its claim and half-built module are
// dropped at the child's next creation or execution step. Where the C
// library has no fork handlers (no fork either), it stays false.
bool g_orphaned = false;
#ifdef NORVANE_HAVE_ATFORK
pthread_t g_claimant{};  // the thread that set g_initializing
bool g_fork_hook = false;
#endif
// Set once the runtime that owned the module has been finalized: the
// pointers above then name objects of a runtime that no longer exists.
bool g_runtime_gone = false;

constexpr const char kModuleName[] = "norvane.constants";
constexpr const char kTraceFunc[] = "init norvane.constants";

// Runs after Py_FinalizeEx, when the interpreter is gone: its objects may
// be freed already, so they are forgotten, never released.
void forget_finalized_runtime() noexcept {
    g_runtime_gone = true;
    g_module = nullptr;
    forget_context();
}

#ifdef NORVANE_HAVE_ATFORK
// Runs in the child of every fork, inside fork() itself, where only plain
// stores are safe: the objects are released later, by a step that holds
// the interpreter.
void after_fork_in_child() noexcept {
    if (g_initializing && pthread_equal(g_claimant, pthread_self()) == 0) g_orphaned = true;
}
#endif

// As a failed execution ends, for the execution that a fork left without
// its thread: the state is made consistent first, since the releases can
// run code that imports the module again.
void drop_orphaned_execution() noexcept {
    g_orphaned = false;
    g_initializing = false;
    PyObject* module = g_module;
    g_module = nullptr;
    close_context();
    Py_XDECREF(module);
}

// --- Definitions of the frame itself -------------------------------------
// Imports a host module by absolute name, with the module namespace as
// globals, and binds it under its own name.
bool import_host(Text module, int line) noexcept {
    at_line(line);
    Ref key = name(module);
    Ref locals = new_dict();
    Ref fromlist = new_tuple(0);
    if (!key || !locals || !fromlist) return false;
    Ref mod =
        steal(PyImport_ImportModuleLevelObject(key.get(), namespace_dict(), locals.get(), fromlist.get(), 0));
    return mod && store(key.get(), mod.get());
}

NV_STEP bool define_logging() noexcept { return import_host("logging", line::logging); }

NV_STEP bool define_re() noexcept { return import_host("re", line::re); }

NV_STEP bool define_threading() noexcept { return import_host("threading", line::threading); }

NV_STEP bool define_log() noexcept {
    return bind("log", call(getattr(lookup("logging"), "getLogger"), text("norvane")), line::log);
}

NV_STEP bool define_push_pull_semaphore() noexcept {
    return bind("push_pull_semaphore", call(getattr(lookup("threading"), "RLock")),
                line::push_pull_semaphore);
}

// The definition sequence, one step per row in the module's order, with the
// names each step binds. Each step records its own line in the module's
// source text for the traceback entry of a failure. The table is a list of
// template arguments rather than an array of function pointers: the loop
// over it is then unrolled at compile time into the direct calls of a
// hand-written chain, where an array would cost a load-time relocation per
// row and an indirect call per step.
using Step = bool (*)() noexcept;
template <Step S>
bool run_step() noexcept {
    const bool ok = S();
#ifdef Py_DEBUG
    // A step fails exactly when it leaves an exception: one that fails
    // silently, or succeeds with an exception pending, is caught here, in
    // the step at fault, rather than blamed on the next step's line.
    if (ok == (PyErr_Occurred() != nullptr))
        Py_FatalError(ok ? "norvane.constants: a definition step succeeded with an exception set"
                         : "norvane.constants: a definition step failed without an exception");
#endif
    return ok;
}
template <Step... Steps>
struct Sequence {
    static constexpr std::size_t size = sizeof...(Steps);
    // The loop over the rows, unrolled at compile time into direct calls.
    static bool run() noexcept { return (... && run_step<Steps>()); }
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
    PyErr_Format(PyExc_ImportError,
                 "norvane.constants is still being initialized: it cannot be handed out before its "
                 "initialization completes");
    return nullptr;
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*def*/) {
    if (!learn_runtime()) return nullptr;
    const std::int64_t id = calling_interpreter_id();
    if (id == -1) return nullptr;
#ifdef NORVANE_HAVE_ATFORK
    if (!g_fork_hook) {
        if (pthread_atfork(nullptr, nullptr, &after_fork_in_child) != 0) {
            PyErr_Format(PyExc_ImportError,
                         "norvane.constants cannot register its fork handler (out of memory)");
            return nullptr;
        }
        g_fork_hook = true;
    }
#endif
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
    if (g_orphaned) drop_orphaned_execution();
    if (g_initializing) return still_initializing();
    if (g_module != nullptr) return borrow(g_module).release();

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
    if (kBuildVersion[0] == rt[0] && kBuildVersion[2] == rt[2]) return true;
    // "compiletime version %s of module '%.100s' does not match runtime
    // version %s", put together by hand: the parts are short and known.
    char message[200];
    char* out = message;
    auto put = [&out](const char* part) {
        while (*part != '\0') *out++ = *part++;
    };
    put("compiletime version ");
    put(kBuildVersion);
    put(" of module '");
    put(kModuleName);
    put("' does not match runtime version ");
    put(rt);
    *out = '\0';
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// The failure tail of an execution that took the module over. The module
// stays "still initializing" until everything below is done: making the
// traceback entry can run the collector, and with it Python code (gc
// callbacks, __del__) that may ask for the module again.
int fail_execution() noexcept {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, kTraceFunc);
    add_traceback(kTraceFunc);
    offer_source();
    close_context();
    Py_CLEAR(g_module);
    g_initializing = false;
    return -1;
}

extern PyModuleDef g_def;

int exec_module(PyObject* module) {
    // The host's mark comes off first, whatever follows: left on, the host
    // would never run this step for the object again, and a retry after a
    // failure, or a reload while this step runs, would succeed with what
    // is there. An execution that succeeds leaves it off too, so that the
    // creation step handing the module out again (which drops the state
    // pointer) loses no block.
    if (PyModule_GetDef(module) == &g_def) drop_execution_mark(module);  // the mark of no other definition
    if (g_orphaned) drop_orphaned_execution();
    // 1. Never initialized twice. The guard and the claim stand together,
    // with nothing between them that can run Python code: the version
    // warning runs handlers, filters and logging, any of which may load the
    // module again, and such a load must find this execution under way.
    if (g_initializing) {
        still_initializing();
        return -1;
    }
    if (g_module != nullptr) {
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module 'constants' has already been imported. Re-initialisation is not "
                     "supported.");
        return -1;
    }
    g_initializing = true;
#ifdef NORVANE_HAVE_ATFORK
    g_claimant = pthread_self();
#endif
    // 2. Version check. Its failure leaves the module as it was: not taken
    // over, no traceback entry.
    if (!check_version()) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, kTraceFunc);
        g_initializing = false;
        return -1;
    }
    // 3. Take-over. From here on a failure carries a traceback entry.
    g_module = borrow(module).release();
    if (!open_context(module)) return fail_execution();
    // 4. __builtins__.
    if (!store("__builtins__", borrow(builtins_module()))) return fail_execution();
    // 5. The definition sequence.
    if (!run_definitions()) return fail_execution();
    // 6. __test__.
    at_line(1);
    Ref test = new_dict();
    if (!test || !store("__test__", test)) return fail_execution();
    // 7. Registration, only where the key is absent, and only of the
    // complete module: an entry made earlier would hand the half-built one
    // to an import statement of another thread while the definitions run.
    PyObject* modules = PyImport_GetModuleDict();
    Ref key = text(kModuleName);
    if (modules == nullptr || !key) return fail_execution();
    PyObject* held = PyDict_GetItemWithError(modules, key.get());
    if (held == nullptr && (PyErr_Occurred() || PyDict_SetItem(modules, key.get(), module) < 0))
        return fail_execution();
    g_initializing = false;
    end_definitions();
    return 0;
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
extern "C" NV_EXPORT PyObject* PyInit_constants(void) { return PyModuleDef_Init(&nv::g_def); }
