// What the running interpreter is: its version, whether it is the build's
// own, where it keeps str characters, and the interpreter of the calling
// thread.
#include "runtime.hpp"

#include <cstring>

namespace nv {

bool g_own_runtime = false;
Py_ssize_t g_ascii_data_offset = 0;
char g_runtime_version[4] = {};

namespace {
bool g_learned = false;
}  // namespace

#ifndef PYPY_VERSION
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

}  // namespace
#endif

bool learn_runtime() noexcept {
    if (g_learned) return true;
#ifdef PYPY_VERSION
    // A PyPy build is loaded only by the PyPy of its own ABI tag, whose
    // layouts are its headers'; strs are made through its functions.
    g_runtime_version[0] = kBuildVersion[0];
    g_runtime_version[1] = kBuildVersion[1];
    g_runtime_version[2] = kBuildVersion[2];
    g_own_runtime = true;
    g_learned = true;
    return true;
#else
#if PY_VERSION_HEX >= 0x030B0000
    const char* version = nullptr;
    const unsigned major = static_cast<unsigned>(Py_Version) >> 24;
    const unsigned minor = static_cast<unsigned>(Py_Version) >> 16 & 0xFF;
    g_runtime_version[0] = version_digit(major);
    g_runtime_version[1] = '.';
    g_runtime_version[2] = version_digit(minor >= 10 ? minor / 10 : minor);
#else
    // Py_GetVersion formats the text anew at every call: read it once.
    const char* version = Py_GetVersion();
    for (int i = 0; i < 3 && version[i] != '\0'; ++i) g_runtime_version[i] = version[i];
#endif
    const bool own = running_minor(version) == (PY_VERSION_HEX >> 16);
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
        g_learned = true;
    }
    Py_DECREF(probe);
    return data != nullptr;
#endif
}

#if PY_VERSION_HEX < 0x03090000 && NV_HAS_WEAK
// Exported from 3.9. A weak reference: the dynamic linker binds it where
// the running runtime has it and leaves it null where not. (Without weak
// references a 3.8 build finds the interpreter on 3.8 only.)
extern "C" __attribute__((weak)) PyInterpreterState* PyThreadState_GetInterpreter(PyThreadState*);
#endif

#ifndef PYPY_VERSION
namespace {

PyInterpreterState* calling_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    PyThreadState* self = PyThreadState_Get();
    // 3.8 has no public getter, and its private one is not exported by
    // later runtimes. On 3.8 itself the field is the build's own layout.
    if (g_own_runtime) return self->interp;
#if NV_HAS_WEAK
    if (PyThreadState_GetInterpreter != nullptr) return PyThreadState_GetInterpreter(self);
#endif
    // Neither: a runtime before 3.9 other than 3.8. Its thread lists may
    // only be walked under the runtime's own lock, which it does not export.
    PyErr_Format(PyExc_ImportError,
                 "norvane.constants cannot find the interpreter of the calling thread on this runtime");
    return nullptr;
#endif
}

}  // namespace
#endif

PyObject* fresh_text(Text t) noexcept {
#ifdef PYPY_VERSION
    return PyUnicode_FromStringAndSize(t.s, t.n);  // PyPy keeps the characters apart from the object
#else
    PyObject* s = PyUnicode_New(t.n, 127);
    if (s != nullptr)
        std::memcpy(reinterpret_cast<char*>(s) + g_ascii_data_offset, t.s, static_cast<std::size_t>(t.n));
    return s;
#endif
}

std::int64_t calling_interpreter_id() noexcept {
#ifdef PYPY_VERSION
    return 0;  // PyPy runs one interpreter per process and has no IDs
#else
    PyInterpreterState* interp = calling_interpreter();
    return interp != nullptr ? PyInterpreterState_GetID(interp) : -1;
#endif
}

}  // namespace nv
