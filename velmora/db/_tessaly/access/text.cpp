/*
 * Joins parts with an empty separator. Exact str parts are used as they are, and every other part
 * goes through text_of. Any failure raises.
 */
#include "text.h"

#include "../python/values.h"

namespace tessaly::access {

py::str join_text(std::initializer_list<py::handle> parts) {
    py::list texts(parts.size());
    size_t i = 0;
    for (py::handle part : parts) {
        texts[i++] = PyUnicode_CheckExact(part.ptr()) ? py::reinterpret_borrow<py::str>(part)
                                                      : text_of(part);
    }
    PyObject* joined = PyUnicode_Join(py::str().ptr(), texts.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

}  // namespace tessaly::access
