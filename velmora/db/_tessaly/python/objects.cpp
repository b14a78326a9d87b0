/*
 * Implements the out-of-line helpers that objects.h declares: raising pending errors, optional
 * attribute and imported-module reads, mapping get, list extend, text concatenation and
 * tuple-style unpacking. Each helper takes a direct C API path when the object is an exact
 * built-in type and otherwise goes through the ordinary Python protocol. Every failure leaves the
 * Python error set and throws py::error_already_set, so callers only need to let the exception
 * propagate.
 */
#include "objects.h"

#include <cstring>

namespace tessaly {
namespace {

// True when instances of `type` answer `get` with dict's own method.
bool has_dict_get(PyTypeObject* type) {
    if (type == &PyDict_Type) return true;
    if (!PyType_IsSubtype(type, &PyDict_Type)) return false;
    // Resolved once, on the first call. A dict subclass that overrides get resolves to a different
    // object and is then asked through its own method.
    static PyObject* const dict_get = type_lookup(&PyDict_Type, TS_NAME(get));
    return type_lookup(type, TS_NAME(get)) == dict_get;
}

// The message matches the TypeError that Python's str + raises.
[[noreturn]] void raise_not_text(PyObject* part) {
    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                 Py_TYPE(part)->tp_name);
    throw py::error_already_set();
}

}  // namespace

void raise_pending_error(const char* where) {
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "%s: a call returned NULL without setting an error", where);
    }
    throw py::error_already_set();
}

py::object optional_attr(py::handle obj, py::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Only AttributeError means the attribute is absent; any other error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object imported_attr(py::handle module, py::handle name) {
    // Returns a new reference, or NULL with no error set when the module is not yet imported.
    PyObject* loaded = PyImport_GetModule(module.ptr());
    if (loaded == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return optional_attr(steal(loaded), name);
}

bool is_instance(py::handle value, py::handle type) {
    if (!type) return false;
    const int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object get(py::handle mapping, py::handle key) {
    if (has_dict_get(Py_TYPE(mapping.ptr()))) {
        // A missing key reads as None, as dict.get does without a default.
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return borrow(value != nullptr ? value : Py_None);
    }
    return call_method(mapping, TS_NAME(get), key);
}

void extend(py::handle target, py::handle items) {
    PyObject* list = target.ptr();
    // The fast path needs an exact list target and exact list or tuple items. It assigns a slice
    // at the end, so a list of 3 given (a, b) sets [3:3] and ends with 5 items.
    if (PyList_CheckExact(list) &&
        (PyList_CheckExact(items.ptr()) || PyTuple_CheckExact(items.ptr()))) {
        const Py_ssize_t end = PyList_GET_SIZE(list);
        if (PyList_SetSlice(list, end, end, items.ptr()) < 0) throw py::error_already_set();
        return;
    }
    py::object iterator = steal(PyObject_GetIter(items.ptr()));
    // PyIter_Next answers NULL both at the end and on an error, so the check after the loop tells
    // the two apart.
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        append(target, py::reinterpret_steal<py::object>(next));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::str concat(const py::handle* begin, size_t count) {
    const py::handle* const end = begin + count;
    // The first pass sums the lengths and finds the widest character, so one allocation fits all
    // parts. For example, "ab" plus "é" gives size 3 and max 0xE9, which is one byte per
    // character.
    Py_ssize_t size = 0;
    Py_UCS4 max_char = 0;
    for (const py::handle* part = begin; part != end; ++part) {
        PyObject* text = part->ptr();
        if (!PyUnicode_Check(text)) raise_not_text(text);
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(text) < 0) throw py::error_already_set();
#endif
        size += PyUnicode_GET_LENGTH(text);
        const Py_UCS4 part_max = PyUnicode_MAX_CHAR_VALUE(text);
        if (part_max > max_char) max_char = part_max;
    }
    py::str result = py::reinterpret_steal<py::str>(steal(PyUnicode_New(size, max_char)).release());
    PyObject* out = result.ptr();
    const int kind = PyUnicode_KIND(out);
    char* data = static_cast<char*>(PyUnicode_DATA(out));
    Py_ssize_t at = 0;
    for (const py::handle* part = begin; part != end; ++part) {
        PyObject* text = part->ptr();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        if (n == 0) continue;
        // Parts of the same kind are copied byte for byte at offset at * kind; narrower parts are
        // widened by PyUnicode_CopyCharacters.
        if (PyUnicode_KIND(text) == kind) {
            std::memcpy(data + at * kind, PyUnicode_DATA(text), static_cast<size_t>(n) * kind);
        } else if (PyUnicode_CopyCharacters(out, at, text, 0, n) < 0) {
            throw py::error_already_set();
        }
        at += n;
    }
    return result;
}

template <size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> values;
    PyObject* obj = value.ptr();
    // Any other input, including a tuple of the wrong length, takes the iterator path, so the
    // errors are Python's own messages.
    if ((PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) &&
        PySequence_Fast_GET_SIZE(obj) == static_cast<Py_ssize_t>(N)) {
        for (size_t i = 0; i < N; ++i) {
            values[i] = borrow(PySequence_Fast_GET_ITEM(obj, static_cast<Py_ssize_t>(i)));
        }
        return values;
    }
    PyObject* iterator = PyObject_GetIter(obj);
    if (iterator == nullptr) {
        // Only a TypeError becomes the non-iterable unpack message; other errors are kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    for (size_t i = 0; i < N; ++i) {
        PyObject* next = PyIter_Next(iterator);
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N,
                         i);
            throw py::error_already_set();
        }
        values[i] = py::reinterpret_steal<py::object>(next);
    }
    // One extra item is enough to report too many values; the rest of the iterator is not read.
    PyObject* extra = PyIter_Next(iterator);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return values;
}

// These are the only sizes built, matching the extern declarations in the header.
template std::array<py::object, 2> unpack<2>(py::handle value);
template std::array<py::object, 3> unpack<3>(py::handle value);

}  // namespace tessaly
