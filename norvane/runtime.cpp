// What the running interpreter is: its version, whether it is the build's
// own, where it keeps str characters, and the interpreter of the calling
// thread.
#include "runtime.hpp"

#include <cstring>

#ifdef PYPY_VERSION
#include <cstdlib>
#endif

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

#if PY_VERSION_HEX < 0x03090000
// Exported from 3.9. A weak reference: the dynamic linker binds it where
// the running runtime has it and leaves it null where not.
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
    if (PyThreadState_GetInterpreter != nullptr) return PyThreadState_GetInterpreter(self);
    // Neither: a runtime before 3.9 other than 3.8. Its thread lists may
    // only be walked under the runtime's own lock, which it does not export.
    PyErr_Format(PyExc_ImportError,
                 "norvane.constants cannot find the interpreter of the calling thread on this runtime");
    return nullptr;
#endif
}

}  // namespace
#endif

#ifndef PYPY_VERSION
namespace {

// The pointer-sized word of a module object that holds its state pointer:
// -1 not learned yet, -2 not found (the marks then stay). The word is
// looked for among the first five, which every known runtime's module
// object has (3.8-3.14 keep the pointer in the fifth, 3.15 in the
// fourth): the search stops at the first match, so it never reads past the
// object where the layout is one of those.
int g_state_word = -1;
constexpr int kStateScanWords = 5;

void* word_at(PyObject* o, int i) noexcept {
    void* w = nullptr;
    __builtin_memcpy(&w, reinterpret_cast<char*>(o) + i * sizeof(void*), sizeof w);
    return w;
}
void set_word(PyObject* o, int i, void* w) noexcept {
    __builtin_memcpy(reinterpret_cast<char*>(o) + i * sizeof(void*), &w, sizeof w);
}

}  // namespace
#endif

void drop_execution_mark(PyObject* module) noexcept {
#ifdef PYPY_VERSION
    // A PyPy build runs only on the PyPy of its headers, which give the
    // module object's layout; PyPy makes the mark with its raw allocator,
    // the C library's.
    auto* m = reinterpret_cast<PyModuleObject*>(module);
    void* mark = m->md_state;
    if (mark == nullptr) return;
    m->md_state = nullptr;
    free(mark);
#else
    void* mark = PyModule_GetState(module);
    if (mark == nullptr || g_state_word == -2) return;
    if (g_state_word == -1) {
        // A fresh block's address is no other field's value (the header,
        // the namespace, the name and the definition are other objects).
        g_state_word = -2;
        for (int i = 0; i < kStateScanWords; ++i) {
            if (word_at(module, i) == mark) {
                g_state_word = i;
                break;
            }
        }
        if (g_state_word < 0) return;
    }
    if (word_at(module, g_state_word) != mark) return;
    set_word(module, g_state_word, nullptr);
    if (PyModule_GetState(module) != nullptr) {
        // Not the word the runtime reads after all: put it back, and never
        // write to a module object again.
        set_word(module, g_state_word, mark);
        g_state_word = -2;
        return;
    }
    PyMem_Free(mark);  // the host's PyMem_Malloc block, now held by nothing
#endif
}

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
