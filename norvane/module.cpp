// The runtime-facing part of the tools of module.hpp: what the running
// interpreter is, where it keeps str characters, and the sequences made
// from tables. Every layout-dependent operation of the module is here or
// in module.hpp, chosen by g_own_runtime.
#include "module.hpp"

namespace nv {

bool g_own_runtime = false;
Py_ssize_t g_ascii_data_offset = 0;
char g_runtime_version[4] = {};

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
    const char* missing = nullptr;
    for (const char* sym = kLateSymbols; *sym != '\0' && missing == nullptr; sym += __builtin_strlen(sym) + 1)
        if (dlsym(RTLD_DEFAULT, sym) == nullptr) missing = sym;
    if (missing == nullptr) return true;
    // Without even these two, the import fails with the runtime's SystemError.
    if (dlsym(RTLD_DEFAULT, "PyErr_FormatV") != nullptr
        && dlsym(RTLD_DEFAULT, "PyExc_ImportError") != nullptr)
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

PyInterpreterState* current_interpreter() noexcept {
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

namespace {

// Fills slots 0..n-1 of a sequence just made with the strs of the texts.
// Nothing is pending here, and each step stops at its own failure.
template <typename A>
bool fill_texts(PyObject* seq, const Text* items, Py_ssize_t n, bool tuple) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = new_text(items[i]);
        if (s == nullptr) return false;
        if (tuple) {
            A::fill_tuple(seq, i, s);
        } else {
            A::fill_list(seq, i, s);
        }
    }
    return true;
}

}  // namespace

Ref str_sequence(const Text* items, Py_ssize_t n, bool tuple) noexcept {
    Ref seq = tuple ? new_tuple(n) : new_list(n);
    if (!seq) return {};
    // The runtime is asked once per sequence, not once per item.
    const bool ok = g_own_runtime ? fill_texts<Access<true>>(seq.get(), items, n, tuple)
                                  : fill_texts<Access<false>>(seq.get(), items, n, tuple);
    return ok ? static_cast<Ref&&>(seq) : Ref{};
}

}  // namespace nv
