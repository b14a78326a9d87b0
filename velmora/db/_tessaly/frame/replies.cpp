/*
 * Builds the (body, status) tuples that the request operations return, with a {"message": text}
 * body when only a text is given, and tells success by a status equal to 200.
 */
#include "replies.h"

#include "../python/objects.h"

namespace tessaly {

py::object reply(py::handle body, int status) {
    return py::make_tuple(body, status);
}

py::object reply(py::handle body, py::handle status) {
    return py::make_tuple(body, status);
}

py::object message_reply(py::handle text, int status) {
    py::object body = new_dict();
    set_item(body, TS_NAME(message), text);
    return reply(body, status);
}

bool succeeded(py::handle status) {
    static PyObject* const ok = PyLong_FromLong(200);
    // This is Python equality, so 200.0 counts as well, and an error raised while comparing
    // propagates.
    const int same = PyObject_RichCompareBool(status.ptr(), ok, Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

}  // namespace tessaly
