/*
 * Turns a model's column list, given as a comma-separated text or as a list of texts, into a new
 * list of stripped, non-empty entries or None, and splits an entry of the form "expression as
 * name" with the module's re.
 */
#include "column_list.h"

#include "../frame/namespace.h"
#include "../python/objects.h"

namespace tessaly::generate {
namespace {

[[noreturn]] void raise_type_error(const char* what, py::handle value) {
    PyErr_Format(PyExc_TypeError, "%s, not %.200s", what, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// str.strip(text), whatever a subclass of str makes of `strip`.
py::object strip(py::handle text) {
    return steal(PyObject_CallMethodObjArgs(reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                            TS_NAME(strip).ptr(), text.ptr(), nullptr));
}

}  // namespace

py::object column_list(py::handle columns) {
    if (!truthy(columns)) return py::none();
    py::object entries;
    if (PyUnicode_Check(columns.ptr())) {
        // A maxsplit of -1 splits at every comma: " a, ,b" gives [" a", " ", "b"], which the loop
        // trims to ["a", "b"].
        entries = steal(PyUnicode_Split(columns.ptr(), TS_STR(",").ptr(), -1));
    } else if (PyList_Check(columns.ptr())) {
        // A list is read as it is; tuples and other iterables fall to the TypeError below.
        entries = borrow(columns);
    } else {
        raise_type_error("a column list must be a list of texts or one text", columns);
    }
    py::object trimmed = new_list();
    for (py::handle entry : entries) {
        if (!PyUnicode_Check(entry.ptr()))
            raise_type_error("a column list entry must be text", entry);
        py::object text = strip(entry);
        if (PyUnicode_GET_LENGTH(text.ptr()) > 0) append(trimmed, text);
    }
    // An input such as "," or [" "] leaves nothing, so it gives None, just as a falsy input does.
    if (length(trimmed) == 0) return py::none();
    return trimmed;
}

bool split_alias_entry(py::handle entry, AliasEntry& alias_entry) {
    py::object re = module_global(TS_NAME(re));
    py::object sides =
        attr(re, TS_NAME(split))(TS_STR("[\\s]+as[\\s]+"), entry, py::arg("maxsplit") = 1,
                                 py::arg("flags") = attr(re, TS_NAME(IGNORECASE)));
    // With maxsplit=1 there are at most two sides; a single side means the entry has no "as"
    // between blanks.
    if (length(sides) != 2) return false;
    auto [expression, name] = unpack<2>(sides);
    alias_entry.expression = expression;
    alias_entry.name = name;
    return true;
}

}  // namespace tessaly::generate
