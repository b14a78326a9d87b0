#include "guard.h"

#include "../access/params.h"
#include "support.h"

namespace tessaly::write {

Guard::Guard(py::handle self, py::handle info, py::handle table_name, py::handle user)
    : self_(self), main_table_(attr(info, TS_NAME(main_table))) {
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

py::str Guard::all_of(py::handle conds) const {
    py::object texts = new_list();
    for (py::handle cond : conds) append(texts, requalified(cond));
    return join(TS_STR(" and "), texts);
}

py::object Guard::identity_columns() const {
    py::object names = new_list();
    for (py::handle column : attr(main_table_, TS_NAME(primary_key))) {
        append(names, attr(column, TS_NAME(name)));
    }
    if (length(names) > 0) return names;
    for (py::handle column : attr(main_table_, TS_NAME(c))) {
        append(names, attr(column, TS_NAME(name)));
    }
    return names;
}

bool Guard::every_row_passes(py::handle reader, py::handle keys, py::handle key_params) const {
    if (!row_level_) return true;
    py::object query = attr(reader, TS_NAME(query));
    py::object names = identity_columns();
    auto distinct = [&](py::handle qualifier) {
        py::object columns = new_list();
        for (py::handle name : names) {
            append(columns,
                   concat({qualifier, TS_STR("."), call_method(self_, TS_NAME(escape), name)}));
        }
        return concat({TS_STR("select distinct "), join(TS_STR(", "), columns), TS_STR(" from ")});
    };
    auto identity = [&](py::handle row) {
        py::object values = steal(PyTuple_New(length(names)));
        Py_ssize_t at = 0;
        for (py::handle name : names) {
            PyTuple_SET_ITEM(values.ptr(), at++, item(row, name).release().ptr());
        }
        return values;
    };

    py::object touched = call_with_params(
        query, concat({distinct(table_), table_, TS_STR(" where "), join(TS_STR(" and "), keys)}),
        key_params);
    if (!truthy(touched)) return true;
    py::object passing = call_with_params(
        query,
        concat({distinct(qualifier_), joins_, TS_STR(" where "), keys_and_row_level(all_of(keys))}),
        params({key_params}));
    py::object seen = steal(PySet_New(nullptr));
    for (py::handle row : passing) {
        if (PySet_Add(seen.ptr(), identity(row).ptr()) < 0) throw py::error_already_set();
    }
    for (py::handle row : touched) {
        if (!contains(seen, identity(row))) return false;
    }
    return true;
}

bool Guard::ids_name_one_row_each(py::handle ids) const {
    py::object primary_key = attr(main_table_, TS_NAME(primary_key));
    if (length(primary_key) != 1) return false;
    py::object column;
    for (py::handle only : primary_key) column = borrow(only);
    if (!equal(attr(column, TS_NAME(name)), TS_NAME(id))) return false;
    py::object kind = call_method(self_, TS_NAME(guess_column_type), column);
    int (*of_kind)(PyObject*) = nullptr;
    if (equal(kind, TS_STR("integer"))) {
        of_kind = [](PyObject* value) { return PyLong_CheckExact(value); };
    } else if (equal(kind, TS_STR("string"))) {
        of_kind = [](PyObject* value) { return PyUnicode_Check(value); };
    } else {
        return false;
    }
    py::object values = steal(PyMapping_Values(ids.ptr()));
    for (py::handle value : values) {
        if (!of_kind(value.ptr())) return false;
    }
    return true;
}

bool Guard::every_row_by_id_passes(py::handle reader, py::handle keys,
                                   py::handle key_params) const {
    if (!row_level_ || ids_name_one_row_each(key_params)) return true;
    return every_row_passes(reader, keys, key_params);
}

bool Guard::every_row_with_id_passes(py::handle reader, py::handle id) const {
    py::object keys = new_list();
    append(keys, concat({table_, TS_STR("."), call_method(self_, TS_NAME(escape), TS_STR("id")),
                         TS_STR("=:id")}));
    return every_row_by_id_passes(reader, keys, single_entry(TS_NAME(id), id));
}

}  // namespace tessaly::write
