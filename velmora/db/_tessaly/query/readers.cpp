#include "readers.h"

#include "../frame/namespace.h"

namespace tessaly::query {

RecordReader::RecordReader() {
    py::object dict_class = module_global(TS_NAME(Dict));
    if (PyType_Check(dict_class.ptr())) {
        dict_getattr_ =
            type_lookup(reinterpret_cast<PyTypeObject*>(dict_class.ptr()), TS_NAME(__getattr__));
    }
}

bool RecordReader::plain_record(PyTypeObject* type) {
    if (type == last_type_) return last_plain_;
    static PyObject* const dict_getattribute = type_lookup(&PyDict_Type, TS_NAME(__getattribute__));
    static PyObject* const dict_getitem = type_lookup(&PyDict_Type, TS_NAME(__getitem__));
    last_type_ = type;
    last_plain_ = dict_getattr_ != nullptr && PyType_IsSubtype(type, &PyDict_Type) &&
                  type->tp_dictoffset == 0 &&
                  type_lookup(type, TS_NAME(__getattr__)) == dict_getattr_ &&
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

Escape::Escape(py::handle self) : escape_(attr(self, TS_NAME(escape))) {}

py::object Escape::operator()(py::handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) return call(escape_, name);
    PyObject* known = PyDict_GetItemWithError(known_.ptr(), name.ptr());
    if (known != nullptr) return borrow(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object escaped = call(escape_, name);
    if (PyDict_SetItem(known_.ptr(), name.ptr(), escaped.ptr()) < 0) throw py::error_already_set();
    return escaped;
}

}  // namespace tessaly::query
