// exceptions.cpp - the module's exception classes and the mapping of library result codes.
#include "zintra.h"

#include <cstdio>

PyObject *IniDbError = nullptr;
PyObject *IniDbConnectError = nullptr;
PyObject *IniDbFlushError = nullptr;
PyObject *IniDbBadParamError = nullptr;
PyObject *IniDbBadHandleError = nullptr;
PyObject *IniDbFileNotFoundError = nullptr;

namespace {

struct ExceptionClass {
    const char *qualified_name;
    const char *attribute;
    PyObject **variable;
    PyObject **base; // null: the interpreter's Exception
};

// In creation order: IniDbError first, as the others derive from it.
const ExceptionClass exception_classes[] = {
    {"zintra.IniDbError", "IniDbError", &IniDbError, nullptr},
    {"zintra.IniDbConnectError", "IniDbConnectError", &IniDbConnectError, &IniDbError},
    {"zintra.IniDbFlushError", "IniDbFlushError", &IniDbFlushError, &IniDbError},
    {"zintra.IniDbBadParamError", "IniDbBadParamError", &IniDbBadParamError, &IniDbError},
    {"zintra.IniDbBadHandleError", "IniDbBadHandleError", &IniDbBadHandleError, &IniDbError},
    {"zintra.IniDbFileNotFoundError", "IniDbFileNotFoundError", &IniDbFileNotFoundError,
     &IniDbError},
};

} // namespace

// Returns 0, or -1 with a Python exception set.
int create_exceptions(PyObject *module)
{
    for (const ExceptionClass &ec : exception_classes) {
        PyObject *base = ec.base ? *ec.base : nullptr;
        // PyErr_NewException takes a char * in 2.7 but does not write to it.
        PyObject *cls = PyErr_NewException(const_cast<char *>(ec.qualified_name), base, nullptr);
        if (!cls)
            return -1;
        Py_INCREF(cls);       // kept by the module-wide variable for the life of the process
        *ec.variable = cls;
        if (PyModule_AddObject(module, ec.attribute, cls) < 0) { // consumes the other one
            Py_DECREF(cls);
            return -1;
        }
    }
    return 0;
}

void zintra_set_exception(int result)
{
    switch (result) {
    case QEL_FLUSH_ERROR:
        PyErr_SetString(IniDbFlushError, "flush error");
        break;
    case QEL_CONNECT_FAILED:
        PyErr_SetString(IniDbConnectError, "connect error");
        break;
    case QEL_FILE_NOT_FOUND:
        PyErr_SetString(IniDbFileNotFoundError, "file not found");
        break;
    case QEL_BAD_HANDLE:
        PyErr_SetString(IniDbBadHandleError, "bad db handle");
        break;
    case QEL_BAD_PARAM:
        PyErr_SetString(IniDbBadParamError, "bad param to inidb");
        break;
    default:
        fprintf(stderr, "Hey, zintra_set_exception called with bad input: %d\n", result);
        PyErr_SetString(IniDbError, "unknown error");
        break;
    }
}
