// The module's own namespace, read at call time.
//
// The host (or a test) may rebind `Dict`, `JsonSqlParser` or `create_sheet` in
// the module after import; operations look them up on every call, as code of
// a Python module would.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

// Remembers the namespace of the module being started.
void set_module_namespace(py::handle globals);

// The value bound to `name` in the module; NameError when it is unbound.
py::object module_global(py::handle name);

}  // namespace tessaly
