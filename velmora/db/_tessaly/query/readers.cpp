/*
 * Reads record attributes and quotes names as objects.cpp does, but keeps owned references: Dict's
 * __getattr__ and the last type met are held as objects, so a cached type cannot be freed while
 * the reader still compares against it. Escape resolves the module's pass-through once, at
 * construction, to db.escape, and identity reports which function and owner the quoting goes to.
 */
#include "readers.h"

#include "../frame/namespace.h"

namespace tessaly::query {

RecordReader::RecordReader() {
    py::object dict_class = module_global(TS_NAME(Dict));
    if (PyType_Check(dict_class.ptr())) {
        PyObject* getattr =
            type_lookup(reinterpret_cast<PyTypeObject*>(dict_class.ptr()), TS_NAME(__getattr__));
        // Left empty when Dict is not a class or lacks __getattr__, which makes plain_record false
        // for every type.
        if (getattr != nullptr) dict_getattr_ = borrow(getattr);
    }
}

bool RecordReader::plain_record(PyTypeObject* type) {
    if (last_type_.ptr() == reinterpret_cast<PyObject*>(type)) return last_plain_;
    static PyObject* const dict_getattribute = type_lookup(&PyDict_Type, TS_NAME(__getattribute__));
    static PyObject* const dict_getitem = type_lookup(&PyDict_Type, TS_NAME(__getitem__));
    last_type_ = borrow(reinterpret_cast<PyObject*>(type));
    last_plain_ = dict_getattr_ && PyType_IsSubtype(type, &PyDict_Type) &&
                  type->tp_dictoffset == 0 &&
                  type_lookup(type, TS_NAME(__getattr__)) == dict_getattr_.ptr() &&
                  type_lookup(type, TS_NAME(__getattribute__)) == dict_getattribute &&
                  type_lookup(type, TS_NAME(__getitem__)) == dict_getitem;
    return last_plain_;
}

py::object RecordReader::operator()(py::handle record, py::handle name) {
    PyTypeObject* type = Py_TYPE(record.ptr());
    if (plain_record(type) && type_lookup(type, name) == nullptr) {
        PyObject* value = PyDict_GetItemWithError(record.ptr(), name.ptr());
        if (value != nullptr) return borrow(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return attr(record, name);
}

namespace {

// The pass-through `escape` of the module's Tessaly class (a new reference,
// kept for the life of the process), or nullptr when the class has none.
PyObject* own_escape() {
    static PyObject* const function = []() -> PyObject* {
        py::object cls = module_global(TS_NAME(Tessaly));
        if (!PyType_Check(cls.ptr())) return nullptr;
        PyObject* found = type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), TS_NAME(escape));
        Py_XINCREF(found);
        return found;
    }();
    return function;
}

}  // namespace

Escape::Escape(py::handle self) : self_(self), quote_(attr(self, TS_NAME(escape))) {
    PyObject* bound = quote_.ptr();
    const bool pass_through = PyMethod_Check(bound) && PyMethod_GET_SELF(bound) == self.ptr() &&
                              own_escape() != nullptr &&
                              PyMethod_GET_FUNCTION(bound) == own_escape();
    // db is read once here; a db rebound on the object later is not seen by this Escape.
    if (pass_through) quote_ = attr(attr(self, TS_NAME(db)), TS_NAME(escape));
}

py::object Escape::identity() const {
    PyObject* bound = quote_.ptr();
    // A callable that is not a bound method is reported as (callable, None); a bound method as
    // (function, owner), with owner None when bound to self itself, e.g. db.escape gives (its
    // function, the db object).
    if (!PyMethod_Check(bound)) return py::make_tuple(quote_, py::none());
    PyObject* owner = PyMethod_GET_SELF(bound);
    return py::make_tuple(py::handle(PyMethod_GET_FUNCTION(bound)),
                          owner == self_.ptr() ? py::handle(Py_None) : py::handle(owner));
}

py::object Escape::operator()(py::handle name) {
    // Names that are not exact str are quoted each time, without caching.
    if (!PyUnicode_CheckExact(name.ptr())) return call(quote_, name);
    PyObject* known = PyDict_GetItemWithError(known_.ptr(), name.ptr());
    if (known != nullptr) return borrow(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object escaped = call(quote_, name);
    if (PyDict_SetItem(known_.ptr(), name.ptr(), escaped.ptr()) < 0) throw py::error_already_set();
    return escaped;
}

}  // namespace tessaly::query
