// Plain Python classes built from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace tessaly {

namespace py = pybind11;

using Members = std::vector<std::pair<std::string, py::object>>;

// type(name, (object,), namespace): a class whose only base is `object`, whose
// instances carry a __dict__, with no docstring and the given members in order.
py::object make_class(const std::string& module, const std::string& name, const Members& members);

}  // namespace tessaly
