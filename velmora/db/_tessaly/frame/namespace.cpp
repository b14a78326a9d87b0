#include "namespace.h"

namespace tessaly {
namespace {

// Held for the life of the process: operations may run until the interpreter ends.
PyObject* module_namespace = nullptr;

}  // namespace

void set_module_namespace(py::handle globals) {
    Py_XINCREF(globals.ptr());
    Py_XDECREF(module_namespace);
    module_namespace = globals.ptr();
}

py::object module_global(py::handle name) {
    PyObject* value = PyDict_GetItemWithError(module_namespace, name.ptr());
    if (value == nullptr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace tessaly
