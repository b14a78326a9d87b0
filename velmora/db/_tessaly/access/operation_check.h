// The operation check as the request operations make it: check_perm through
// the object, and its refusal as a reply pair.
#pragma once

#include "../python/objects.h"

namespace tessaly::access {

struct PermCheck {
    py::object result;   // the PermCheckResult
    py::object refusal;  // its (message, status) pair, or a null object when allowed
    py::object info() const { return attr(result, TS_NAME(info)); }
};

// check_perm(user, model, op_key, op_name), with `session` as its keyword when
// one is given (a null handle passes none at all).
PermCheck check_operation(py::handle self, py::handle user, py::handle model, py::handle op_key,
                          py::handle op_name, py::handle session = py::handle());

}  // namespace tessaly::access
