// Cache keys: a family prefix followed by the text forms of their parts,
// joined by "/", exactly as str() writes each part.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tessaly {

namespace py = pybind11;

py::str cache_key(const char* family, std::initializer_list<py::handle> parts);

}  // namespace tessaly
