/*
 * Builds a Python class at run time by calling the built-in `type` with `object` as its only base.
 */
#include "classes.h"

namespace tessaly {

py::object make_class(const std::string& module, const std::string& name, const Members& members) {
    py::dict ns;
    ns["__module__"] = py::str(module);
    ns["__qualname__"] = py::str(name);
    // A member named __module__ or __qualname__ replaces the value set above, and a repeated
    // member keeps its last value.
    for (const auto& [member, value] : members) ns[py::str(member)] = value;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(py::str(name),
                py::make_tuple(py::reinterpret_borrow<py::object>(
                    reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                ns);
}

}  // namespace tessaly
