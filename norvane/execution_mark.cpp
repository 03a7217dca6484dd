// The host's execution mark, taken off a module object by its execution
// step. It answers one check of CPython's import machinery:
// exec_builtin_or_dynamic (Python/import.c, behind _imp.exec_dynamic) runs
// an extension module's execution step only while PyModule_GetState of the
// object is null, and PyModule_ExecDef (Objects/moduleobject.c) sets that
// state pointer, to a fresh PyMem_Malloc block even for a definition of
// size 0, before it calls the step: "a marker to skip multiple
// initialization". A retry after a failed execution, a reload, or another
// thread's execution while the first runs would then all succeed with a
// half-built module without ever reaching the step's own guards.
//
// This is the one place that writes into an object of the host's: the
// state pointer's word. Its place is a fact of the running runtime, learned
// from the first marked object (execution_mark.hpp) and confirmed through
// PyModule_GetState at every use; where it cannot be found, the mark stays
// as the host left it.
#include "execution_mark.hpp"

#include "runtime.hpp"

#ifdef PYPY_VERSION
#include <cstdlib>
#endif

namespace nv {

#ifndef PYPY_VERSION
namespace {

// The word that holds the state pointer: -1 not learned yet, -2 not found
// (the marks then stay).
int g_state_word = -1;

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
        const int found = mark::find_word(module, mark);
        g_state_word = found >= 0 ? found : -2;
        if (found < 0) return;
    }
    if (mark::word_at(module, g_state_word) != mark) return;
    mark::set_word(module, g_state_word, nullptr);
    if (PyModule_GetState(module) != nullptr) {
        // Not the word the runtime reads after all: put it back, and never
        // write to a module object again.
        mark::set_word(module, g_state_word, mark);
        g_state_word = -2;
        return;
    }
    PyMem_Free(mark);  // the host's PyMem_Malloc block, now held by nothing
#endif
}

}  // namespace nv
