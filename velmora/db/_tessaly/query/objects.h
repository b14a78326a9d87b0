// Small helpers for query compilation: reading records and mappings, building
// texts and calling other operations the way Python code would, with direct
// C API paths for the plain objects the hot loops meet.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <initializer_list>

#include "../python/names.h"
#include "../python/values.h"

namespace tessaly::query {

namespace py = pybind11;

// Owns a new reference returned by the C API; raises the pending error on NULL.
inline py::object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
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

// The concatenation of texts, made in one allocation: a + b + c ... . A part
// that is not text raises the TypeError that `+` on a text raises.
py::str concat(const py::handle* parts, size_t count);
inline py::str concat(std::initializer_list<py::handle> parts) {
    return concat(parts.begin(), parts.size());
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

// Reads attributes of records. For the host's attribute dictionaries (its
// `Dict` and subclasses such as its rows) that add nothing of their own to
// attribute access, `record.name` is `record["name"]` whenever the key is
// present; those are read from the mapping directly, which spares the
// Python-level `__getattr__` fallback. Everything else is a plain getattr.
class RecordReader {
  public:
    RecordReader();
    py::object operator()(py::handle record, py::handle name);

  private:
    bool plain_record(PyTypeObject* type);

    PyObject* dict_getattr_ = nullptr;  // Dict.__getattr__, borrowed from the class
    PyTypeObject* last_type_ = nullptr;
    bool last_plain_ = false;
};

// The object's `escape`, taken once, with the texts it gave kept for the
// rest of the call: quoting is a pure function of the name, and the same
// qualifier is escaped for many columns.
//
// When that `escape` is the module's own pass-through bound to the object,
// a new name is quoted by doing what the pass-through does, `self.db.escape
// (name)` with `db` read at each call, without the detour through the
// function machinery of the pass-through itself.
class Escape {
  public:
    explicit Escape(py::handle self);
    py::object operator()(py::handle name);

  private:
    py::object quote(py::handle name);

    py::handle self_;
    py::object escape_;
    bool pass_through_ = false;
    py::dict known_;
};

}  // namespace tessaly::query
