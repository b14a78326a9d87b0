// A callable type that behaves like a Python function defined with `def`.
//
// pybind11's own functions cannot stand in for plain Python functions: they
// carry no `__defaults__`, report their own qualified names and bind through a
// pybind11 base class. The host reads our operations as ordinary functions
// (defaults, signature, bound methods), so every operation is one of these.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace tessaly {

namespace py = pybind11;

// Arguments of one call, every parameter filled (defaults applied), in
// declaration order; for a method args[0] is the instance.
using Args = const py::handle*;
using Body = py::object (*)(Args args);

struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string module;
    std::vector<std::string> params;   // all positional-or-keyword, self included
    std::vector<py::object> defaults;  // values of the trailing parameters
    const char* doc = nullptr;
    Body body = nullptr;
};

// Registers the type; called once at module start-up.
void init_function_type();

// A new function object for `spec`.
py::object make_function(FunctionSpec spec);

}  // namespace tessaly
