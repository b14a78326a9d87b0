#include "context_binding.h"

#include <cmath>

#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"
#include "dialect.h"

namespace tessaly {
namespace {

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

// A Decimal (of any subclass) as it is bound: None when it is no finite
// number, else as is, or with `as_text` as its exact text ("1E+2" too, which
// the server reads exactly). The Decimal type's own methods are used,
// whatever a subclass overrides.
py::object decimal_compared(py::handle decimal, py::handle value, bool as_text) {
    if (!truthy(call(attr(decimal, TS_NAME(is_finite)), value))) return py::none();
    if (!as_text) return borrow(value);
    return call(attr(decimal, TS_NAME(__str__)), value);
}

// The plain value of the date or time type `base` that `value`, of a
// subclass of it, holds: rebuilt by `base` from the state that its own
// pickling gives (protocol 4 keeps a date-time's fold), whatever the
// subclass overrides.
py::object plain_time_value(py::handle base, py::handle value) {
    py::object reduced = call(attr(base, TS_NAME(__reduce_ex__)), value, py::int_(4));
    py::object args = steal(PySequence_GetItem(reduced.ptr(), 1));
    return steal(PyObject_Call(base.ptr(), args.ptr(), nullptr));
}

// The text of the plain uuid that `value`, a uuid.UUID of a subclass, holds:
// its 128-bit number read from the slot that uuid.UUID keeps it in.
py::object plain_uuid_text(py::handle uuid_type, py::handle value) {
    py::object slot = attr(uuid_type, TS_NAME(int));
    py::object number = steal(PyNumber_Index(call_method(slot, TS_NAME(__get__), value).ptr()));
    py::object keywords = new_dict();
    set_item(keywords, TS_NAME(int), number);
    return text_of(call_with_keywords(uuid_type, py::tuple(), keywords));
}

[[noreturn]] void refuse(py::handle value) {
    PyErr_Format(PyExc_TypeError, "a value of type '%.200s' cannot be bound to a statement",
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// With `as_text`: a value of a type that the driver binds as it is, or of
// one of the date and time types (the driver binds their plain values),
// `value` as it is bound; a null object for any other type.
py::object driver_value(py::handle value) {
    PyObject* v = value.ptr();
    if (PyBytes_CheckExact(v) || PyByteArray_CheckExact(v)) return borrow(value);
    if (is_byte_string(value)) {
        return steal(PyBytes_FromObject(v));
    }
    // datetime before date: a date-time is a date too.
    for (py::handle name : {TS_NAME(datetime), TS_NAME(date), TS_NAME(time), TS_NAME(timedelta)}) {
        py::object base = imported_attr(TS_NAME(datetime), name);
        if (!is_instance(value, base)) continue;
        if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(base.ptr())) return borrow(value);
        return plain_time_value(base, value);
    }
    py::object uuid_type = imported_attr(TS_STR("uuid"), TS_NAME(UUID));
    if (is_instance(value, uuid_type)) {
        if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(uuid_type.ptr())) return borrow(value);
        return plain_uuid_text(uuid_type, value);
    }
    return py::object();
}

// `value` in the form it is bound in. A NaN or an infinity, which no column
// holds, is bound as None, so that it matches nothing; with `as_text` every
// other number (taken by its numeric value, whatever its type's str() would
// write) is bound as its decimal text, a text of a subclass of str as the
// plain text it holds, containers item by item, and other values as
// driver_value gives them, or refused.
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
    py::object decimal = imported_attr(TS_STR("decimal"), TS_NAME(Decimal));
    if (is_instance(value, decimal)) return decimal_compared(decimal, value, as_text);
    if (!as_text) return borrow(value);
    py::object bound = driver_value(value);
    if (!bound) refuse(value);
    return bound;
}

}  // namespace

bool ContextBinding::numbers_as_text() {
    if (numbers_as_text_ < 0) numbers_as_text_ = runs_on_mysql(db_) ? 1 : 0;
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
