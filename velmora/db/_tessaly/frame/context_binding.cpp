#include "context_binding.h"

#include <cmath>

#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"

namespace tessaly {
namespace {

// getattr(obj, name), or a null object when it has no such attribute.
py::object optional_attr(py::handle obj, py::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object text_or_null(py::object name) {
    return name && PyUnicode_Check(name.ptr()) ? name : py::object();
}

// The handle's `dialect_name`, else the name of its SQLAlchemy engine's
// dialect; a null object when it tells neither.
py::object dialect_name(py::handle db) {
    py::object name = text_or_null(optional_attr(db, TS_NAME(dialect_name)));
    if (name) return name;
    py::object engine = optional_attr(db, TS_NAME(engine));
    py::object dialect = engine ? optional_attr(engine, TS_NAME(dialect)) : py::object();
    return dialect ? text_or_null(optional_attr(dialect, TS_NAME(name))) : py::object();
}

// decimal.Decimal, or a null object while the decimal module is not
// imported: then no value can be one.
py::object decimal_type() {
    PyObject* module = PyImport_GetModule(TS_STR("decimal").ptr());
    if (module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    py::object type = optional_attr(steal(module), TS_NAME(Decimal));
    return type && PyType_Check(type.ptr()) ? type : py::object();
}

// The digits of an integer (bool included: "1" and "0"), whatever its type's
// str() would write.
py::object integer_text(py::handle value) {
    return steal(PyNumber_ToBase(value.ptr(), 10));
}

// A whole float as the digits of its exact value (repr would write 2.0**60
// as "1.152921504606847e+18", another integer); any other as repr writes it,
// the shortest text that reads back as the same float.
py::object float_text(double number) {
    if (number == std::floor(number)) return integer_text(steal(PyLong_FromDouble(number)));
    char* text = PyOS_double_to_string(number, 'r', 0, 0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    PyObject* result = PyUnicode_FromString(text);
    PyMem_Free(text);
    return steal(result);
}

py::object as_compared(py::handle value, bool as_text);

// The items of a list, tuple, set or frozenset (or of a subclass of one) each
// in its bound form, in a container of the base type: the driver writes a
// container of any other type as its str(), whatever its items are.
py::object items_compared(py::handle value) {
    if (Py_EnterRecursiveCall(" while binding a context value") != 0) {
        throw py::error_already_set();
    }
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    py::object items = new_list();
    bool changed = false;
    py::object iterator = steal(PyObject_GetIter(value.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(next);
        py::object bound = as_compared(item, true);
        changed = changed || bound.ptr() != item.ptr();
        append(items, bound);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* container = value.ptr();
    const bool exact = PyList_CheckExact(container) || PyTuple_CheckExact(container) ||
                       PySet_CheckExact(container) || PyFrozenSet_CheckExact(container);
    if (exact && !changed) return borrow(value);
    if (PyList_Check(container)) return items;
    if (PyTuple_Check(container)) return steal(PyList_AsTuple(items.ptr()));
    if (PySet_Check(container)) return steal(PySet_New(items.ptr()));
    return steal(PyFrozenSet_New(items.ptr()));
}

// `value` in the form it is bound in. A NaN or an infinity, which no column
// holds, is bound as None, so that it matches nothing; with `as_text` every
// other number (taken by its numeric value, whatever its type's str() would
// write) is bound as its decimal text, a text of a subclass of str as the
// plain text it holds, and containers item by item.
py::object as_compared(py::handle value, bool as_text) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyUnicode_CheckExact(v)) return borrow(value);
    if (PyUnicode_Check(v)) return as_text ? steal(PyUnicode_FromObject(v)) : borrow(value);
    if (PyLong_Check(v)) return as_text ? integer_text(value) : borrow(value);
    if (PyFloat_Check(v)) {
        const double number = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(number)) return py::none();
        return as_text ? float_text(number) : borrow(value);
    }
    // The containers the driver writes as parenthesised lists.
    if (PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v)) {
        return as_text ? items_compared(value) : borrow(value);
    }
    py::object decimal = decimal_type();
    if (!decimal) return borrow(value);
    const int is_decimal = PyObject_IsInstance(v, decimal.ptr());
    if (is_decimal < 0) throw py::error_already_set();
    if (is_decimal == 0) return borrow(value);
    // The Decimal type's own methods, whatever a subclass overrides; its
    // text is exact, an exponent included ("1E+2"), which the server reads
    // exactly too.
    if (!truthy(call(attr(decimal, TS_NAME(is_finite)), value))) return py::none();
    if (!as_text) return borrow(value);
    return steal(PyObject_CallFunctionObjArgs(attr(decimal, TS_NAME(__str__)).ptr(), v, nullptr));
}

}  // namespace

bool ContextBinding::numbers_as_text() {
    if (numbers_as_text_ < 0) {
        py::object name = dialect_name(db_);
        numbers_as_text_ =
            name && (equal(name, TS_STR("mysql")) || equal(name, TS_STR("mariadb"))) ? 1 : 0;
    }
    return numbers_as_text_ == 1;
}

py::object ContextBinding::operator()(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyUnicode_CheckExact(v)) return borrow(value);
    return as_compared(value, numbers_as_text());
}

void ContextBinding::apply(py::handle params) {
    if (PyDict_GET_SIZE(params.ptr()) == 0) return;
    py::object names = steal(PyDict_Keys(params.ptr()));
    for (py::handle name : names) {
        py::object value = item(params, name);
        py::object bound = (*this)(value);
        if (bound.ptr() != value.ptr()) set_item(params, name, bound);
    }
}

}  // namespace tessaly
