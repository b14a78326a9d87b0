// Row-level data permissions: the conditions and joins that a user's roles
// attach to a model or table, with their context variables bound.
#include "../frame/cache_key.h"
#include "../frame/context_binding.h"
#include "../frame/read_through.h"
#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"
#include "access.h"
#include "params.h"
#include "text.h"

namespace tessaly::access {
namespace {

// The select reaches each data rule that one of the user's roles grants, by going from _user_role
// to _role_acl_data to _acl_data. The word "distinct" makes a rule granted by two roles come back
// once. The head ends in "where " so that the optional model filter, and then the tail's join
// conditions, follow it directly.
constexpr const char* kAclDataHead =
    "select distinct a.cond, a.join, a.model, a.name, a.order "
    "from _acl_data a, _user_role ur, _role_acl_data rd where ";
// Inserted between head and tail only for a truthy model. Without it, the rules of every model
// come back, although :model is still passed.
constexpr const char* kModelCond = "a.model = :model and ";
constexpr const char* kAclDataTail =
    "ur.userId = :uid and ur.roleId = rd.roleId and rd.aclDataId = a.id";

// Compares each pair's first item, the join text, with `text` by Python ==, and raises if a
// comparison fails. The pairs are the tuples that build_acl_cond_sql appends.
bool contains_join(py::list joins, py::handle text) {
    for (py::handle pair : joins) {
        const int same =
            PyObject_RichCompareBool(PyTuple_GET_ITEM(pair.ptr(), 0), text.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same == 1) return true;
    }
    return false;
}

}  // namespace

// Read-through lookup. A cached value other than None is returned as is. Otherwise the rows are
// queried, stored under the same key and returned, so a cached None always queries again.
py::object acl_data(Args a) {
    py::handle self = a[0];
    py::handle uid = a[1];
    py::handle model = a[2];
    py::handle session = a[3];
    // Non-str parts go through str(). For example, uid 7 with model "order" gives
    // "/acl_data/7/order", and with model None gives "/acl_data/7/None".
    py::str key = cache_key("/acl_data/", {uid, model});
    py::object cached = self.attr(TS_NAME(_read_cache))(key);
    if (!cached.is_none()) return cached;
    const CacheWriteBack write_back(self, session);

    py::str sql = join_text({TS_STR(kAclDataHead), truthy(model) ? TS_STR(kModelCond) : TS_STR(""),
                             TS_STR(kAclDataTail)});
    py::object db = self.attr(TS_NAME(db));
    // uid is bound through ContextBinding so that it is compared in the form the database compares
    // it in.
    py::object rows = db.attr(TS_NAME(query))(sql, py::arg("model") = model,
                                              py::arg("uid") = ContextBinding(db)(uid),
                                              py::arg("session") = session);
    write_back.store(key, rows);
    return rows;
}

// Raises Exception when ctx has no truthy user. Every truthy cond is normalized and kept,
// duplicates included. Joins are kept once per normalized text, with the order of the first row
// that brought them. A parameter bound to two different values raises ValueError through
// merge_params.
py::object build_acl_cond_sql(Args a) {
    py::handle self = a[0];
    py::handle ctx = a[1];
    py::handle model = a[2];
    py::object user = get(ctx, TS_NAME(user));
    if (!truthy(user)) {
        PyErr_SetString(PyExc_Exception, "user object must included in ctx");
        throw py::error_already_set();
    }
    // Read through the handle itself, never a caller's session.
    py::object rows = self.attr(TS_NAME(acl_data))(user[TS_NAME(id)], model);

    py::list conds;
    py::dict params;
    py::list joins;  // (join text, sort key), each text once
    py::object normalize = self.attr(TS_NAME(normalize_sql));
    for (py::handle row : rows) {
        py::object cond = row[TS_NAME(cond)];
        if (truthy(cond)) {
            py::object normalized = normalize(cond, ctx);
            merge_params(params, normalized[py::int_(1)]);
            conds.append(normalized[py::int_(0)]);
        }
        py::object join = row[TS_NAME(join)];
        if (truthy(join)) {
            py::object normalized = normalize(join, ctx);
            py::object text = normalized[py::int_(0)];
            // A repeated join also skips merging its params: its placeholders were named from the
            // same variable text and bound from the same ctx when its first copy was taken.
            if (contains_join(joins, text)) continue;
            joins.append(py::make_tuple(text, row[TS_NAME(order)]));
            merge_params(params, normalized[py::int_(1)]);
        }
    }
    return py::make_tuple(conds, params, joins);
}

}  // namespace tessaly::access
