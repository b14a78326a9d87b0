// Reading mappings, building texts and calling other operations the way
// Python code would, with direct C API paths for the plain objects that hot
// loops meet.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <initializer_list>

#include "names.h"
#include "values.h"

namespace tessaly {

namespace py = pybind11;

// Raises the pending Python error; without one (a C API call that answered
// NULL and set none), a SystemError that names `where`, the function that
// met the NULL.
[[noreturn]] void raise_pending_error(const char* where);

// Owns a new reference returned by the C API; raises the pending error on NULL.
inline py::object steal(PyObject* result, const char* where = __builtin_FUNCTION()) {
    if (result == nullptr) raise_pending_error(where);
    return py::reinterpret_steal<py::object>(result);
}

// The attribute `name` as the type defines it (in MRO order), or nullptr.
inline PyObject* type_lookup(PyTypeObject* type, py::handle name) {
    return _PyType_Lookup(type, name.ptr());
}

// A new empty list / dict.
inline py::object new_list() {
    return steal(PyList_New(0));
}
inline py::object new_dict() {
    return steal(PyDict_New());
}

// mapping[key] = value
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// getattr(obj, name)
inline py::object attr(py::handle obj, py::handle name) {
    return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// obj.name = value
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// mapping[key]
inline py::object item(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value != nullptr) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// getattr(obj, name), or a null object when it has no such attribute.
py::object optional_attr(py::handle obj, py::handle name);

// The attribute `name` of the module named `module` when that module is
// imported, else a null object: a value of a type that a module defines
// exists only once the module is imported, so its absence answers "not one".
py::object imported_attr(py::handle module, py::handle name);

// True when `value` is an instance of `type`; false when `type` is a null object.
bool is_instance(py::handle value, py::handle type);

// mapping.get(key). Dicts and dict subclasses that keep dict's own `get`
// (the host's Dict and Row) are read directly.
py::object get(py::handle mapping, py::handle key);

// len(obj)
inline Py_ssize_t length(py::handle obj) {
    const Py_ssize_t size = PyObject_Length(obj.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// container.append(value)
inline void append(py::handle container, py::handle value) {
    if (PyList_CheckExact(container.ptr())) {
        if (PyList_Append(container.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    steal(PyObject_CallMethodObjArgs(container.ptr(), TS_NAME(append).ptr(), value.ptr(), nullptr));
}

// target.extend(items): appends every item of the iterable `items`.
void extend(py::handle target, py::handle items);

// target.update(source)
inline void update(py::handle target, py::handle source) {
    if (PyDict_CheckExact(target.ptr()) && PyDict_CheckExact(source.ptr())) {
        if (PyDict_Update(target.ptr(), source.ptr()) < 0) throw py::error_already_set();
        return;
    }
    steal(PyObject_CallMethodObjArgs(target.ptr(), TS_NAME(update).ptr(), source.ptr(), nullptr));
}

// `a == b` / `a != b` as booleans.
inline bool equal(py::handle a, py::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// obj.name(args...), looked up on the object each time so that an operation
// overridden on a subclass or an instance is the one called.
template <typename... Handles>
py::object call_method(py::handle obj, py::handle name, Handles... args) {
    return steal(
        PyObject_CallMethodObjArgs(obj.ptr(), name.ptr(), py::handle(args).ptr()..., nullptr));
}

// callable(args...)
template <typename... Handles>
py::object call(py::handle callable, Handles... args) {
    return steal(PyObject_CallFunctionObjArgs(callable.ptr(), py::handle(args).ptr()..., nullptr));
}

// callable(*positional, **keywords)
inline py::object call_with_keywords(py::handle callable, py::handle positional,
                                     py::handle keywords) {
    return steal(PyObject_Call(callable.ptr(), positional.ptr(), keywords.ptr()));
}

// The concatenation of texts, made in one allocation: a + b + c ... . A part
// that is not text raises the TypeError that `+` on a text raises.
py::str concat(const py::handle* parts, size_t count);
inline py::str concat(std::initializer_list<py::handle> parts) {
    return concat(parts.begin(), parts.size());
}

// text.split(separator)
inline py::object split(py::handle text, py::handle separator) {
    if (PyUnicode_CheckExact(text.ptr())) {
        return steal(PyUnicode_Split(text.ptr(), separator.ptr(), -1));
    }
    return call_method(text, TS_NAME(split), separator);
}

// separator.join(items)
inline py::str join(py::handle separator, py::handle items) {
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_Join(separator.ptr(), items.ptr())).release());
}

// a, b[, c] = value: the values of a pair or triple, with Python's errors.
template <size_t N>
std::array<py::object, N> unpack(py::handle value);

extern template std::array<py::object, 2> unpack<2>(py::handle value);
extern template std::array<py::object, 3> unpack<3>(py::handle value);

}  // namespace tessaly
