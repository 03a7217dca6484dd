// What the running interpreter is: its version, whether it is the build's
// own, the symbols it must have, where it keeps str characters, and the
// interpreter of the calling thread.
#include "runtime.hpp"

namespace nv {

bool g_own_runtime = false;
Py_ssize_t g_ascii_data_offset = 0;
char g_runtime_version[4] = {};

const char* resolve_late_symbols() noexcept {
#define NV_RESOLVE_FUNCTION(ret, sym, params, args) \
    if (!Late_##sym::resolve()) return NV_STRINGIFY(sym);
#define NV_RESOLVE_OBJECT(sym) \
    if (!Late_##sym::resolve()) return NV_STRINGIFY(sym);
    NV_LATE_SYMBOLS(NV_RESOLVE_FUNCTION, NV_RESOLVE_OBJECT)
#undef NV_RESOLVE_FUNCTION
#undef NV_RESOLVE_OBJECT
    return nullptr;
}

namespace {

// The running interpreter's major.minor as one number (3.14 -> 0x030E),
// read from what every runtime exports; before 3.11, from its version text.
unsigned running_minor([[maybe_unused]] const char* version) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return static_cast<unsigned>(Py_Version >> 16);
#else
    // Py_Version is exported from 3.11; before that, the version text
    // ("3.10.4 (main, ...)") is the runtime's own word.
    // Major and minor are numbers of one to three digits below 256, the
    // minor ended by a non-digit: within those bounds the packed value
    // compares each part with the build's. Any other text is no version this
    // build knows and reads as 0, never its own.
    const char* v = version;
    auto number = [&v](unsigned& out) noexcept {
        unsigned n = 0;
        int digits = 0;
        for (; *v >= '0' && *v <= '9'; ++v) {
            if (++digits > 3) return false;
            n = n * 10 + static_cast<unsigned>(*v - '0');
        }
        out = n;
        return digits > 0 && n < 256;
    };
    unsigned major = 0;
    unsigned minor = 0;
    if (!number(major) || *v++ != '.' || !number(minor)) return 0;
    return major << 8 | minor;
#endif
}

// On a runtime other than the build's own: whether it has every symbol the
// module looks up on first use, each looked up now. ImportError if not.
bool has_late_symbols() noexcept {
    const char* missing = resolve_late_symbols();
    if (missing == nullptr) return true;
    // Without even these two, the import fails with the runtime's SystemError.
    if (Late_PyErr_FormatV::resolve() && Late_PyExc_ImportError::resolve())
        PyErr_Format(PyExc_ImportError, "norvane.constants: the running runtime has no %s", missing);
    return false;
}

}  // namespace

bool learn_runtime() noexcept {
    if (g_ascii_data_offset != 0) return true;
#if PY_VERSION_HEX >= 0x030B0000
    const char* version = nullptr;
    const auto digit = [](unsigned d) { return static_cast<char>('0' + d % 10); };
    const unsigned major = static_cast<unsigned>(Py_Version) >> 24;
    const unsigned minor = static_cast<unsigned>(Py_Version) >> 16 & 0xFF;
    g_runtime_version[0] = digit(major);
    g_runtime_version[1] = '.';
    g_runtime_version[2] = digit(minor >= 10 ? minor / 10 : minor);
#else
    // Py_GetVersion formats the text anew at every call: read it once.
    const char* version = Py_GetVersion();
    for (int i = 0; i < 3 && version[i] != '\0'; ++i) g_runtime_version[i] = version[i];
#endif
    const bool own = running_minor(version) == (PY_VERSION_HEX >> 16);
    if (!own && !has_late_symbols()) return false;
    // For a compact ASCII str the UTF-8 form is the text itself, so the
    // exported accessor returns a pointer into the object: the distance is
    // the runtime's layout, whatever the build's headers say (3.12 dropped
    // a field of str objects, so PyUnicode_1BYTE_DATA of 3.8-3.11 headers
    // points 8 bytes past the text of a 3.12 str).
    PyObject* probe = PyUnicode_New(0, 127);  // the empty str: compact ASCII in every version
    if (probe == nullptr) return false;
    const char* data = PyUnicode_AsUTF8AndSize(probe, nullptr);
    if (data != nullptr) {
        g_ascii_data_offset = data - reinterpret_cast<const char*>(probe);
        g_own_runtime = own;
    }
    Py_DECREF(probe);
    return data != nullptr;
}

#if PY_VERSION_HEX < 0x03090000
// Exported from 3.9. A weak reference: the dynamic linker binds it where
// the running runtime has it and leaves it null where not.
extern "C" __attribute__((weak)) PyInterpreterState* PyThreadState_GetInterpreter(PyThreadState*);
#endif

namespace {

PyInterpreterState* calling_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    PyThreadState* self = PyThreadState_Get();
    // 3.8 has no public getter, and its private one is not exported by
    // later runtimes. On 3.8 itself the field is the build's own layout.
    if (g_own_runtime) return self->interp;
    if (PyThreadState_GetInterpreter != nullptr) return PyThreadState_GetInterpreter(self);
    // Neither: a runtime before 3.9 other than 3.8. Its thread lists may
    // only be walked under the runtime's own lock, which it does not export.
    PyErr_SetString(PyExc_ImportError,
                    "norvane.constants cannot find the interpreter of the calling thread on this runtime");
    return nullptr;
#endif
}

}  // namespace

std::int64_t calling_interpreter_id() noexcept {
    PyInterpreterState* interp = calling_interpreter();
    return interp != nullptr ? PyInterpreterState_GetID(interp) : -1;
}

}  // namespace nv
