/*
 * Serves three Tessaly methods over reflected tables. table_column splits "table.column" and looks
 * the table up in db.tables. guess_column_type maps a column's SQLAlchemy type to a short type
 * word. acl_prop reads the property names the user's roles withhold for a model, cached per user
 * and model through the handle's read cache.
 */
#include "columns.h"

#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"
#include "cache_key.h"
#include "context_binding.h"
#include "namespace.h"
#include "read_through.h"

namespace tessaly::frame {
namespace {

// The properties of `model` that one of the user's roles withholds.
const char* const kHiddenPropsQuery =
    "\n"
    "        SELECT\n"
    "            _prop.model,\n"
    "            _prop.name\n"
    "        FROM\n"
    "            _prop\n"
    "        JOIN _role_prop ON _role_prop.propId = _prop.id\n"
    "        JOIN _user_role ur ON ur.roleId = _role_prop.roleId\n"
    "        AND _role_prop.roleId = ur.roleId AND ur.userId = :uid\n"
    "        WHERE\n"
    "             _prop.model = :model\n"
    "        ";

// A column type matches a SQLAlchemy type class when it is the class itself, a
// subclass of it, or an instance of either: reflected columns carry instances.
bool is_type(py::handle type, py::handle cls) {
    // Identity is checked first; a class goes through IsSubclass and an instance through
    // IsInstance, and an error from either raises.
    if (type.ptr() == cls.ptr()) return true;
    int result = 0;
    if (PyType_Check(type.ptr())) {
        result = PyObject_IsSubclass(type.ptr(), cls.ptr());
    } else {
        result = PyObject_IsInstance(type.ptr(), cls.ptr());
    }
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool call_bool(py::handle text, py::handle method, py::handle argument) {
    return truthy(text.attr(method)(argument));
}

}  // namespace

py::object table_column(Args a) {
    // Needs exactly two parts. "orders.id" gives the orders table and "id"; "id" or "a.b.c" gives
    // (None, None). The column name itself is not checked.
    py::object parts = split(a[1], TS_STR("."));
    if (py::len(parts) != 2) return py::make_tuple(py::none(), py::none());
    py::object table = get(a[0].attr(TS_NAME(db)).attr(TS_NAME(tables)), parts[py::int_(0)]);
    if (table.is_none()) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(table, parts[py::int_(1)]);
}

// The tests run in order: String, then Integer or any type text starting with "tinyint", then
// DateTime, Time and Boolean. A None column or an unmatched type gives "string".
py::object guess_column_type(Args a) {
    py::handle column = a[0];
    if (column.is_none()) return borrow(TS_STR("string"));
    py::object type = column.attr(TS_NAME(type));
    py::object type_text = text_of(type).attr(TS_NAME(lower))();
    if (is_type(type, module_global(TS_NAME(String)))) return borrow(TS_STR("string"));
    if (is_type(type, module_global(TS_NAME(Integer))) ||
        call_bool(type_text, TS_NAME(startswith), TS_STR("tinyint"))) {
        py::object name = column.attr(TS_NAME(name));
        // The checks are case-sensitive: "isActive" and "mailEnabled" give "bool", while "count"
        // and "IsActive" give "integer".
        if (call_bool(name, TS_NAME(startswith), TS_STR("is")) ||
            call_bool(name, TS_NAME(endswith), TS_STR("Enabled"))) {
            return borrow(TS_STR("bool"));
        }
        return borrow(TS_STR("integer"));
    }
    if (is_type(type, module_global(TS_NAME(DateTime)))) return borrow(TS_STR("datetime"));
    if (is_type(type, module_global(TS_NAME(Time)))) return borrow(TS_STR("time"));
    if (is_type(type, module_global(TS_NAME(Boolean)))) return borrow(TS_STR("bool"));
    return borrow(TS_STR("string"));
}

py::object acl_prop(Args a) {
    py::handle self = a[0];
    py::handle uid = a[1];
    py::handle model = a[2];
    py::handle session = a[3];
    // For example, uid 7 and model "order" give "/acl_prop/7/order". A cached None counts as a
    // miss and queries again.
    py::str key = cache_key("/acl_prop/", {uid, model});
    py::object cached = self.attr(TS_NAME(_read_cache))(key);
    if (!cached.is_none()) return cached;
    const CacheWriteBack write_back(self, session);
    py::object db = self.attr(TS_NAME(db));
    py::object rows =
        db.attr(TS_NAME(query))(kHiddenPropsQuery, py::arg("uid") = ContextBinding(db)(uid),
                                py::arg("model") = model, py::arg("session") = session);
    py::set names;
    // The query has no "distinct", so a property hidden by two roles comes back twice; the set
    // keeps it once.
    for (py::handle row : rows) names.add(row[TS_NAME(name)]);
    write_back.store(key, names);
    return std::move(names);
}

}  // namespace tessaly::frame
