/*
 * Turns whatever C++ exception is being handled into a pending Python error, so a C++ body can
 * return null to the interpreter.
 */
#include "errors.h"

#include <pybind11/pybind11.h>

#include <exception>
#include <new>

namespace tessaly {

namespace py = pybind11;

void set_error_from_current_exception() {
    // The order of the catches matters, because both pybind11 kinds derive from std::exception.
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "an exception of C++ that is no std::exception");
    }
}

}  // namespace tessaly
