// The reply pairs of the request operations: (body, status).
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

// (body, status)
py::object reply(py::handle body, int status);
py::object reply(py::handle body, py::handle status);

// ({"message": text}, status)
py::object message_reply(py::handle text, int status);

// True when a reply's status is 200.
bool succeeded(py::handle status);

}  // namespace tessaly
