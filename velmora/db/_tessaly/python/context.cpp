#include "context.h"

#include "errors.h"
#include "names.h"
#include "objects.h"

namespace tessaly {
namespace {

// The special method `name` as the statement finds it: on the type, bound
// to the manager. A manager without it raises the statement's TypeError.
py::object special_method(py::handle manager, py::handle name, const char* protocol) {
    PyObject* found = type_lookup(Py_TYPE(manager.ptr()), name);
    if (found == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s protocol",
                     Py_TYPE(manager.ptr())->tp_name, protocol);
        throw py::error_already_set();
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return borrow(found);
    return steal(get(found, manager.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()))));
}

}  // namespace

ContextGuard::ContextGuard(py::handle manager)
    : manager_(borrow(manager)),
      exit_(special_method(manager, TS_NAME(__exit__), "context manager")) {
    value_ = call(special_method(manager, TS_NAME(__enter__), "context manager"));
}

bool ContextGuard::exit_with_current_error() {
    // The exception being handled, as a Python exception. An error_already_set
    // is read, not restored: it is thrown on unchanged when __exit__ lets it pass.
    try {
        throw;
    } catch (py::error_already_set& e) {
        return truthy(call(exit_, e.type(), e.value(), e.trace() ? e.trace() : py::none()));
    } catch (...) {
        set_error_from_current_exception();
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    py::object error_type = py::reinterpret_steal<py::object>(type);
    py::object error = py::reinterpret_steal<py::object>(value);
    py::object error_trace =
        trace != nullptr ? py::reinterpret_steal<py::object>(trace) : borrow(Py_None);
    return truthy(call(exit_, error_type, error, error_trace));
}

void ContextGuard::exit_cleanly() {
    call(exit_, Py_None, Py_None, Py_None);
}

}  // namespace tessaly
