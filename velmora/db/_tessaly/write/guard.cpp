#include "guard.h"

#include "../access/params.h"

namespace tessaly::write {

Guard::Guard(py::handle self, py::handle info, py::handle table_name, py::handle user)
    : self_(self) {
    py::object ctx = new_dict();
    set_item(ctx, TS_NAME(user), user);
    auto [conds, acl_params, acl_joins] =
        unpack<3>(call_method(self, TS_NAME(build_acl_cond_sql), ctx, table_name));
    py::object block = attr(self, TS_NAME(build_sql_blocks))(info, py::arg("ctx") = ctx);
    row_level_ = length(conds) > 0;
    if (row_level_) {
        extend(attr(block, TS_NAME(join_tables)), acl_joins);
    }
    joins_ = join(TS_STR(" "), call_method(block, TS_NAME(sorted_join_tables)));
    conds_ = conds;
    block_params_ = attr(block, TS_NAME(params));
    acl_params_ = acl_params;

    py::object model = attr(info, TS_NAME(model));
    py::object alias = item(model, TS_NAME(alias));
    table_ = call_method(self, TS_NAME(escape), table_name);
    qualifier_ =
        call_method(self, TS_NAME(escape), truthy(alias) ? alias : item(model, TS_NAME(table)));
}

py::str Guard::select(py::handle where) const {
    return concat(
        {TS_STR("select "), qualifier_, TS_STR(".* from "), joins_, TS_STR(" where "), where});
}

py::str Guard::select_ids(py::handle where) const {
    return concat(
        {TS_STR("select "), id_column(), TS_STR(" from "), joins_, TS_STR(" where "), where});
}

py::str Guard::any_condition() const {
    return join(TS_STR(" or "), conds_);
}

py::str Guard::keys_and_row_level(py::handle keys) const {
    return concat({TS_STR("("), keys, TS_STR(") and ("), any_condition(), TS_STR(")")});
}

py::str Guard::id_column() const {
    return concat({qualifier_, TS_STR("."), call_method(self_, TS_NAME(escape), TS_STR("id"))});
}

py::object Guard::requalified(py::handle cond) const {
    if (equal(table_, qualifier_) || !PyUnicode_Check(cond.ptr())) return borrow(cond);
    py::object prefix = concat({table_, TS_STR(".")});
    if (!truthy(call_method(cond, TS_NAME(startswith), prefix))) return borrow(cond);
    py::object rest = steal(PySequence_GetSlice(cond.ptr(), length(prefix), length(cond)));
    return concat({qualifier_, TS_STR("."), rest});
}

py::dict Guard::params(std::initializer_list<py::handle> more) const {
    py::dict params;
    access::merge_params(params, block_params_);
    if (row_level_) access::merge_params(params, acl_params_);
    for (py::handle source : more) access::merge_params(params, source);
    return params;
}

}  // namespace tessaly::write
