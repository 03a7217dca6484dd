/* The loading floor: an extension module of the same name that does nothing. */
#include <Python.h>

static PyModuleDef empty = {PyModuleDef_HEAD_INIT, "constants", NULL, 0, NULL, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_constants(void) { return PyModuleDef_Init(&empty); }
