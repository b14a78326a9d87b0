// Small helpers for reading Python values the way Python code would.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

// A new reference to `value`, e.g. to return an interned text from a body.
inline py::object borrow(py::handle value) {
    return py::reinterpret_borrow<py::object>(value);
}

// The truth value of `value`, as `if value:` tests it.
inline bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `key in container`.
inline bool contains(py::handle container, py::handle key) {
    const int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// A byte string: bytes, bytearray or memoryview (of a subclass too).
inline bool is_byte_string(py::handle value) {
    PyObject* v = value.ptr();
    return PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v);
}

// str(value).
inline py::str text_of(py::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace tessaly
