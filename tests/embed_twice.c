/* An application embedding CPython twice in one process: Py_Initialize,
   the code of argv[1], Py_FinalizeEx, two rounds. Built and run by
   tests/test_embedding.py. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    for (int round = 1; round <= 2; round++) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[1]) != 0) return 10 + round;
        if (Py_FinalizeEx() < 0) return 20 + round;
    }
    return 0;
}
