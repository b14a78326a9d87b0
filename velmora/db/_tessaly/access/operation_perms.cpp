// Operation permissions: which operations a user's roles hold on a model or a
// custom function, grouped per resource and cached per user and filter, and
// the two checks built on them.
#include "../frame/cache_key.h"
#include "../frame/context_binding.h"
#include "../frame/namespace.h"
#include "../frame/read_through.h"
#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"
#include "access.h"
#include "text.h"

namespace tessaly::access {
namespace {

constexpr const char* kTypeCond = "s.type = :resource_type and ";
constexpr const char* kResourceCond = "s.resource = :resource and ";
constexpr const char* kTypeAndResourceCond =
    "s.type = :resource_type and s.resource = :resource and ";

// The resource filter, when there is one, stands between "where" and the
// join conditions.
constexpr const char* kAclFuncHead =
    "select distinct s.resource, s.type, a.funcKey, a.id as \"funcId\", a.resourceId "
    "from _acl_func a, _resource s, _user_role ur, _role_acl_func rf where ";
constexpr const char* kAclFuncTail =
    "a.resourceId = s.id and ur.userId = :uid and ur.roleId = rf.roleId and rf.aclFuncId = a.id";

// The part of a cache key for an optional filter: empty when the filter is falsy.
py::handle key_part(py::handle value) {
    return truthy(value) ? value : TS_STR("");
}

py::object new_result() {
    return module_global(TS_NAME(PermCheckResult))();
}

py::object refuse(py::object result, int status, py::handle text) {
    py::dict body;
    body[TS_NAME(message)] = text;
    result.attr(TS_NAME(message)) = body;
    result.attr(TS_NAME(status)) = py::int_(status);
    return result;
}

}  // namespace

py::object perm_check_result_init(Args a) {
    py::handle self = a[0];
    self.attr(TS_NAME(info)) = py::none();
    self.attr(TS_NAME(status)) = py::none();
    self.attr(TS_NAME(acl)) = py::none();
    self.attr(TS_NAME(message)) = py::none();
    return py::none();
}

py::object acl_func_cond(Args a) {
    const bool by_type = truthy(a[0]);
    const bool by_resource = truthy(a[1]);
    if (by_type && by_resource) return borrow(TS_STR(kTypeAndResourceCond));
    if (by_type) return borrow(TS_STR(kTypeCond));
    if (by_resource) return borrow(TS_STR(kResourceCond));
    return borrow(TS_STR(""));
}

py::object acl_func_result(Args a) {
    py::list groups;
    py::dict ops_by_resource;  // resourceId -> the ops list of its group
    for (py::handle row : a[0]) {
        py::object resource_id = row.attr(TS_NAME(resourceId));
        PyObject* ops = PyDict_GetItemWithError(ops_by_resource.ptr(), resource_id.ptr());
        if (ops == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list new_ops;
            py::dict group;
            group[TS_NAME(resource)] = row.attr(TS_NAME(resource));
            group[TS_NAME(type)] = row.attr(TS_NAME(type));
            group[TS_NAME(resourceId)] = resource_id;
            group[TS_NAME(ops)] = new_ops;
            ops_by_resource[resource_id] = new_ops;
            groups.append(group);
            ops = new_ops.ptr();
        }
        py::dict entry;
        entry[TS_NAME(funcKey)] = row.attr(TS_NAME(funcKey));
        entry[TS_NAME(funcId)] = row.attr(TS_NAME(funcId));
        if (PyList_Append(ops, entry.ptr()) < 0) throw py::error_already_set();
    }
    return std::move(groups);
}

py::object acl_func(Args a) {
    py::handle self = a[0];
    py::handle uid = a[1];
    py::handle resource_type = a[2];
    py::handle resource = a[3];
    py::handle session = a[4];
    py::str key = cache_key("/acl_func/", {uid, key_part(resource_type), key_part(resource)});
    py::object cached = self.attr(TS_NAME(_read_cache))(key);
    if (!cached.is_none()) return cached;
    const CacheWriteBack write_back(self, session);

    py::object resource_cond = self.attr(TS_NAME(_acl_func_cond))(
        py::arg("resource_type") = resource_type, py::arg("resource") = resource);
    py::str sql = join_text({TS_STR(kAclFuncHead), resource_cond, TS_STR(kAclFuncTail)});
    py::object db = self.attr(TS_NAME(db));
    py::object rows = db.attr(TS_NAME(query))(
        sql, py::arg("resource_type") = resource_type, py::arg("resource") = resource,
        py::arg("uid") = ContextBinding(db)(uid), py::arg("session") = session);
    py::object groups = self.attr(TS_NAME(_acl_func_result))(rows);
    write_back.store(key, groups);
    return groups;
}

// An empty model name would drop the resource filter of the lookup and so
// report the operations of whichever model came first: no model, no operations.
py::object acl_model(Args a) {
    py::handle self = a[0];
    py::handle uid = a[1];
    py::handle model = a[2];
    py::handle session = a[3];
    if (!truthy(model)) return py::none();
    py::object groups =
        self.attr(TS_NAME(acl_func))(uid, py::arg("resource_type") = TS_STR("model"),
                                     py::arg("resource") = model, py::arg("session") = session);
    if (!truthy(groups)) return py::none();
    // Only the first group counts, also when two resources share the name.
    py::object first = groups[py::int_(0)];
    py::dict granted;
    py::int_ one(1);
    for (py::handle entry : py::object(first[TS_NAME(ops)])) {
        granted[py::object(entry[TS_NAME(funcKey)])] = one;
    }
    return std::move(granted);
}

py::object check_perm(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle model = a[2];
    py::handle op_key = a[3];
    py::handle op_name = a[4];
    py::handle session = a[5];
    py::object result = new_result();
    py::object info = self.attr(TS_NAME(model_info))(model, user, py::arg("session") = session);
    if (info.is_none()) return refuse(result, 404, join_text({model, TS_STR("不存在")}));

    result.attr(TS_NAME(info)) = info;
    py::object display_name = info.attr(TS_NAME(model))[TS_NAME(displayName)];
    py::object acl =
        self.attr(TS_NAME(acl_model))(user.attr(TS_NAME(id)), model, py::arg("session") = session);
    if (!truthy(acl) || !truthy(get(acl, op_key))) {
        return refuse(result, 403,
                      join_text({TS_STR("无权限"), op_name, TS_STR(": "), display_name}));
    }
    result.attr(TS_NAME(acl)) = acl;
    result.attr(TS_NAME(status)) = py::int_(200);
    return result;
}

// An empty function name is refused outright: the lookup would otherwise
// drop its resource filter and grant on the strength of any function.
py::object check_perm_ext(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle func = a[2];
    py::handle func_name = a[3];
    py::handle session = a[4];
    py::object result = new_result();
    auto refused = [&]() {
        return refuse(result, 403, join_text({TS_STR("无权限: "), func_name}));
    };
    if (!truthy(func)) return refused();
    py::object acl = self.attr(TS_NAME(acl_func))(
        user.attr(TS_NAME(id)), py::arg("resource_type") = TS_STR("func"),
        py::arg("resource") = func, py::arg("session") = session);
    if (!truthy(acl)) return refused();
    result.attr(TS_NAME(acl)) = acl;
    result.attr(TS_NAME(status)) = py::int_(200);
    return result;
}

}  // namespace tessaly::access
