/*
 * Implements the helpers from objects.h that need more than a line: get as mapping.get, concat as
 * repeated text +, unpack as Python tuple unpacking, RecordReader for attribute reads and Escape
 * for quoting names. Each takes a direct C API path only after a lookup along the type's MRO shows
 * that the object's type keeps dict's own methods, or that escape is the module's own
 * pass-through; anything else goes through the ordinary Python call. Per-type answers are cached,
 * in process-wide statics for get and per reader for RecordReader, because the calling loops meet
 * many objects of one type.
 */
#include "objects.h"

#include <cstring>

#include "../frame/namespace.h"

namespace tessaly::query {
namespace {

// The attribute `name` as the type defines it (MRO order), or nullptr.
PyObject* type_lookup(PyTypeObject* type, py::handle name) {
    return _PyType_Lookup(type, name.ptr());
}

// True when instances of `type` answer `get` with dict's own method.
bool has_dict_get(PyTypeObject* type) {
    if (type == &PyDict_Type) return true;
    if (!PyType_IsSubtype(type, &PyDict_Type)) return false;
    // Looked up once for the process; an override of get anywhere in a subclass's MRO yields a
    // different object here and sends get through the Python call.
    static PyObject* const dict_get = type_lookup(&PyDict_Type, TS_NAME(get));
    return type_lookup(type, TS_NAME(get)) == dict_get;
}

[[noreturn]] void raise_not_text(PyObject* part) {
    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                 Py_TYPE(part)->tp_name);
    throw py::error_already_set();
}

}  // namespace

// has_dict_get for the type met last (the loops read many records of one type).
static bool reads_as_dict(PyTypeObject* type) {
    static PyTypeObject* last_type = nullptr;
    static unsigned int last_version = 0;
    static bool last_answer = false;
    if (type == &PyDict_Type) return true;
    // A valid version tag changes whenever the type or one of its bases changes.
    if (type == last_type && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
        type->tp_version_tag == last_version) {
        return last_answer;
    }
    last_answer = has_dict_get(type);
    last_type = type;
    // A type without a valid tag stores 0, and the cache test above fails on its flag check, so
    // such a type is rechecked at every call.
    last_version = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
    return last_answer;
}

py::object get(py::handle mapping, py::handle key) {
    // A missing key gives None, as dict.get without a default does; an error raised while hashing
    // or comparing the key propagates.
    if (reads_as_dict(Py_TYPE(mapping.ptr()))) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return borrow(value != nullptr ? value : Py_None);
    }
    return call_method(mapping, TS_NAME(get), key);
}

py::str concat(const py::handle* begin, size_t count) {
    const py::handle* const end = begin + count;
    Py_ssize_t size = 0;
    Py_UCS4 max_char = 0;
    // First pass: total length and widest character, so that PyUnicode_New allocates once with a
    // kind wide enough for every part; e.g. 3 ASCII characters plus 2 between U+0100 and U+FFFF
    // give a 5-character result of kind 2.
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
        // A part of the result's kind is copied raw at byte offset at*kind (in that example the
        // second part starts at 3*2=6 bytes); a narrower part is widened by
        // PyUnicode_CopyCharacters.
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
    // Only an exact tuple or list of exactly N items is read directly; a list of another length
    // takes the iterator path, which raises Python's message, e.g. three items for N=2 give "too
    // many values to unpack (expected 2)".
    if ((PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) &&
        PySequence_Fast_GET_SIZE(obj) == static_cast<Py_ssize_t>(N)) {
        for (size_t i = 0; i < N; ++i) {
            values[i] = borrow(PySequence_Fast_GET_ITEM(obj, static_cast<Py_ssize_t>(i)));
        }
        return values;
    }
    PyObject* iterator = PyObject_GetIter(obj);
    if (iterator == nullptr) {
        // Only a TypeError from iter() is reworded; other errors pass through unchanged.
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
    PyObject* extra = PyIter_Next(iterator);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    // PyIter_Next returns null both at the end and on failure; a pending error tells the two
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    return values;
}

// These two instantiations back the extern declarations in the header, so unpack links for N of 2
// and 3.
template std::array<py::object, 2> unpack<2>(py::handle value);
template std::array<py::object, 3> unpack<3>(py::handle value);

// dict_getattr_ stays null when Dict is not a class or has no __getattr__, and then plain_record
// answers false for every type.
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
    // Plain: a dict subclass without an instance __dict__, whose __getattr__ is Dict's and whose
    // __getattribute__ and __getitem__ are dict's own.
    last_plain_ = dict_getattr_ != nullptr && PyType_IsSubtype(type, &PyDict_Type) &&
                  type->tp_dictoffset == 0 &&
                  type_lookup(type, TS_NAME(__getattr__)) == dict_getattr_ &&
                  type_lookup(type, TS_NAME(__getattribute__)) == dict_getattribute &&
                  type_lookup(type, TS_NAME(__getitem__)) == dict_getitem;
    return last_plain_;
}

py::object RecordReader::operator()(py::handle record, py::handle name) {
    PyTypeObject* type = Py_TYPE(record.ptr());
    // A name the type itself defines, such as a method or property, wins over a key under
    // attribute access, so it skips the direct read; a missing key also falls through to getattr.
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

Escape::Escape(py::handle self) : self_(self), escape_(attr(self, TS_NAME(escape))) {
    PyObject* bound = escape_.ptr();
    // Pass-through only when escape is bound to this very object and its function is the class's
    // own; an override on a subclass or instance gives another function.
    pass_through_ = PyMethod_Check(bound) && PyMethod_GET_SELF(bound) == self.ptr() &&
                    own_escape() != nullptr && PyMethod_GET_FUNCTION(bound) == own_escape();
}

py::object Escape::quote(py::handle name) {
    // db is read at each quote, so a db rebound on the object is the one used.
    if (pass_through_) return call_method(attr(self_, TS_NAME(db)), TS_NAME(escape), name);
    return call(escape_, name);
}

py::object Escape::operator()(py::handle name) {
    // Only exact str names are cached in known_; others, str subclasses included, are quoted at
    // every call.
    if (!PyUnicode_CheckExact(name.ptr())) return quote(name);
    PyObject* known = PyDict_GetItemWithError(known_.ptr(), name.ptr());
    if (known != nullptr) return borrow(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object escaped = quote(name);
    if (PyDict_SetItem(known_.ptr(), name.ptr(), escaped.ptr()) < 0) throw py::error_already_set();
    return escaped;
}

}  // namespace tessaly::query
