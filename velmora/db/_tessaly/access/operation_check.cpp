/*
 * Runs the object's check_perm for one operation and keeps its PermCheckResult. A (message,
 * status) reply is built only when the status does not count as success.
 */
#include "operation_check.h"

#include "../frame/replies.h"

namespace tessaly::access {

PermCheck check_operation(py::handle self, py::handle user, py::handle model, py::handle op_key,
                          py::handle op_name, py::handle session) {
    py::object check_perm = attr(self, TS_NAME(check_perm));
    PermCheck check;
    // A null handle tests false, so check_perm's own session default applies. A None session is a
    // non-null handle and is passed explicitly.
    check.result = session ? check_perm(user, model, op_key, op_name, py::arg("session") = session)
                           : call(check_perm, user, model, op_key, op_name);
    py::object status = attr(check.result, TS_NAME(status));
    if (!succeeded(status)) check.refusal = reply(attr(check.result, TS_NAME(message)), status);
    return check;
}

}  // namespace tessaly::access
