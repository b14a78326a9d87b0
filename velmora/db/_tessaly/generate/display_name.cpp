// Display names made from property names.
#include "../python/objects.h"
#include "generate.h"

namespace tessaly::generate {

// Each "_"-separated word gets an upper-case first character and keeps the
// rest as written ("userID" stays "UserID"); the underscores go.
py::object beautify_display_name(Args a) {
    py::handle name = a[0];
    if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "name must be text, not %.200s",
                     Py_TYPE(name.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object words = steal(PyUnicode_Split(name.ptr(), TS_STR("_").ptr(), -1));
    py::object capitalised = new_list();
    for (py::handle word : words) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(word.ptr());
        if (size == 0) continue;
        py::object first = steal(PyUnicode_Substring(word.ptr(), 0, 1));
        py::object rest = steal(PyUnicode_Substring(word.ptr(), 1, size));
        append(capitalised, concat({call_method(first, TS_NAME(upper)), rest}));
    }
    return join(TS_STR(""), capitalised);
}

}  // namespace tessaly::generate
