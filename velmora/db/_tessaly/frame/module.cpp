// The extension module's entry point.
//
// Multi-phase initialisation: the interpreter creates the module and registers
// it before start-up runs, and removes it again when start-up fails, so a
// failed import leaves no half module behind and its exception passes out
// unchanged.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "../python/function.h"
#include "startup.h"

namespace {

namespace py = pybind11;

int exec_module(PyObject* module) {
    try {
        static const bool type_ready = (tessaly::init_function_type(), true);
        (void)type_ready;
        tessaly::start_module(module);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tessaly", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tessaly() {
    return PyModuleDef_Init(&module_def);
}
