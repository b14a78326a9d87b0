// Bind parameters gathered from context variables.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly::access {

namespace py = pybind11;

// params[name] = value. A name already bound to an equal value keeps its first
// value; a name already bound to a different value raises ValueError naming
// the parameter, since one placeholder cannot carry two values.
void bind_param(py::dict params, py::handle name, py::handle value);

// bind_param for every item of `source`, in its order.
void merge_params(py::dict params, py::handle source);

}  // namespace tessaly::access
