// Module start-up, one step per area.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

// Runs the start-up steps on the namespace of the module being imported.
void start_module(py::handle module);

}  // namespace tessaly
