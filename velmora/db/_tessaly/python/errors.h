// C++ exceptions turned into the Python errors the interpreter reports.
#pragma once

namespace tessaly {

// Sets the Python error for the exception being handled: a Python error as
// it was raised, pybind11's exceptions as their Python kinds, an exhausted
// memory as MemoryError, anything else as RuntimeError. Call only inside a
// catch block.
void set_error_from_current_exception();

}  // namespace tessaly
