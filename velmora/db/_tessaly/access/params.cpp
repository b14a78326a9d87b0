/*
 * Gathers bind parameters so that each name carries a single value. bind_param adds one name or
 * checks it against its earlier value. merge_params feeds every item of a dict, or of any object
 * with items(), through bind_param.
 */
#include "params.h"

#include "../python/names.h"

namespace tessaly::access {

void bind_param(py::dict params, py::handle name, py::handle value) {
    // Gets a borrowed value or null. A null with no error set means the name is not bound yet.
    PyObject* bound = PyDict_GetItemWithError(params.ptr(), name.ptr());
    if (bound == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        params[name] = value;
        return;
    }
    // Equality is Python ==, so 1, 1.0 and True count as the same value, and the first one stays.
    const int same = PyObject_RichCompareBool(bound, value.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 0) {
        PyErr_Format(PyExc_ValueError,
                     "context variables give the parameter '%S' two different values", name.ptr());
        throw py::error_already_set();
    }
}

void merge_params(py::dict params, py::handle source) {
    // Dicts and their subclasses are iterated directly, not through an overridden items(). Any
    // other source must give pairs indexable by 0 and 1.
    if (PyDict_Check(source.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(source)) {
            bind_param(params, item.first, item.second);
        }
        return;
    }
    py::object items = py::reinterpret_borrow<py::object>(source).attr(TS_NAME(items))();
    for (py::handle item : items) {
        py::object pair = py::reinterpret_borrow<py::object>(item);
        bind_param(params, pair[py::int_(0)], pair[py::int_(1)]);
    }
}

}  // namespace tessaly::access
