// Text assembly for keys, statements and messages.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tessaly::access {

namespace py = pybind11;

// "".join(str(part) for part in parts): each part in its text form, as str()
// gives it (so None becomes "None").
py::str join_text(std::initializer_list<py::handle> parts);

}  // namespace tessaly::access
