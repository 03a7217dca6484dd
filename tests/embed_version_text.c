/* An embedding program whose Py_GetVersion is its own: it returns
   $NORVANE_VERSION_TEXT, the text tests/test_runtime_text.py gives. Then
   the code of argv[1] runs in the runtime. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>

/* Interposes the runtime's own: the module binds this definition. */
const char *Py_GetVersion(void) { return getenv("NORVANE_VERSION_TEXT"); }

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    Py_Initialize();
    if (PyRun_SimpleString(argv[1]) != 0) return 11;
    return Py_FinalizeEx() < 0 ? 12 : 0;
}
