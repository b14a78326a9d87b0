// Access control: operation permissions, the permission checks and row-level
// data permissions with their context variables.
#pragma once

#include "../frame/bodies.h"

namespace tessaly::access {

// PermCheckResult.__init__
py::object perm_check_result_init(Args a);

// Operation permissions and the two checks.
py::object acl_func(Args a);
py::object acl_func_cond(Args a);
py::object acl_func_result(Args a);
py::object acl_model(Args a);
py::object check_perm(Args a);
py::object check_perm_ext(Args a);

// Row-level data permissions.
py::object acl_data(Args a);
py::object normalize_sql(Args a);
py::object build_acl_cond_sql(Args a);

// The bodies this folder registers (registry.cpp).
const BodyTable& bodies();

}  // namespace tessaly::access
