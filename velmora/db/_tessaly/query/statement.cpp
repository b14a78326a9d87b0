// build_sql: one query description over one model, for one user, compiled
// into a SqlResult with the bind values of the whole statement.
#include "../frame/namespace.h"
#include "../frame/replies.h"
#include "../python/values.h"
#include "query.h"
#include "readers.h"

namespace tessaly::query {
namespace {

// The free-text search value, in the text form that the search columns match
// with like. It is bound as it is for the match columns: a collection would
// reach the driver as a value and fail only there. A value longer than
// kMaxSearchKeyLength is refused here, by its name, rather than by the
// driver (a like pattern too long for SQLite, a packet too large for MariaDB).
py::object search_text(py::handle key) {
    PyObject* value = key.ptr();
    if (PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value) ||
        PyAnySet_Check(value)) {
        PyErr_Format(PyExc_ValueError, "key: the search value must be a single value, not a %s",
                     Py_TYPE(value)->tp_name);
        throw py::error_already_set();
    }
    py::object text = steal(PyObject_Format(value, TS_STR("").ptr()));
    const Py_ssize_t characters = PyUnicode_GET_LENGTH(text.ptr());
    if (characters <= kMaxSearchKeyLength) return text;
    PyErr_Format(PyExc_ValueError,
                 "key: the search value holds %zd characters; it may hold at most %zd", characters,
                 kMaxSearchKeyLength);
    throw py::error_already_set();
}

// The values a row-level permission was bound to are fixed: a request's bind
// value under the same name must not replace them with another value.
void check_row_level(py::handle request_params, py::handle acl_params) {
    if (length(acl_params) == 0) return;
    py::object names = steal(PyObject_GetIter(request_params.ptr()));
    while (PyObject* next = PyIter_Next(names.ptr())) {
        py::object name = py::reinterpret_steal<py::object>(next);
        if (!contains(acl_params, name)) continue;
        if (!equal(item(acl_params, name), item(request_params, name))) {
            PyErr_Format(PyExc_ValueError,
                         "bind parameter '%S' of the request conflicts with a row-level "
                         "permission bound under the same name",
                         name.ptr());
            throw py::error_already_set();
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Request order items first, then the block's own default-order items.
void put_request_order(py::handle block, py::handle orderby) {
    py::object columns = steal(PySequence_List(orderby.ptr()));
    extend(columns, attr(block, TS_NAME(orderby_columns)));
    set_attr(block, TS_NAME(orderby_columns), columns);
}

// `" as " in col.lower()`, without making the lower-cased copy of a text.
bool has_label(py::handle col) {
    PyObject* text = col.ptr();
    if (!PyUnicode_Check(text)) {
        return contains(call_method(col, TS_NAME(lower)), TS_STR(" as "));
    }
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // Only "A" and "S" lower-case to "a" and "s", and no upper-case letter
    // lower-cases to a blank.
    for (Py_ssize_t i = 0; i + 3 < n; ++i) {
        if (PyUnicode_READ(kind, data, i) != ' ' || PyUnicode_READ(kind, data, i + 3) != ' ') {
            continue;
        }
        const Py_UCS4 first = PyUnicode_READ(kind, data, i + 1);
        const Py_UCS4 second = PyUnicode_READ(kind, data, i + 2);
        if ((first == 'a' || first == 'A') && (second == 's' || second == 'S')) return true;
    }
    return false;
}

// The order of a statement that has neither an order nor a group-by: the
// last select item without a label, descending, or the id column of the main
// table when every item has a label. A statement that selects that id column,
// or selects nothing, gets no order (a null object).
py::object default_order(py::handle self, py::handle model, py::handle main_table,
                         py::handle columns) {
    py::object escape = attr(self, TS_NAME(escape));
    // The main table is named as the FROM clause names it.
    py::object alias = item(model, TS_NAME(alias));
    py::object qualifier = call(escape, truthy(alias) ? alias : main_table);
    py::object order =
        concat({text_of(qualifier), TS_STR("."), text_of(call(escape, TS_STR("id")))});
    if (length(columns) == 0 || contains(columns, order)) return py::object();
    py::object items = steal(PyObject_GetIter(columns.ptr()));
    while (PyObject* next = PyIter_Next(items.ptr())) {
        py::object col = py::reinterpret_steal<py::object>(next);
        if (!has_label(col)) order = col;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object orderby = steal(PyList_New(0));
    append(orderby, concat({order, TS_STR(" desc")}));
    return orderby;
}

}  // namespace

void check_bind_count(py::handle params) {
    const Py_ssize_t count = length(params);
    if (count <= kMaxBindValues) return;
    PyErr_Format(PyExc_ValueError,
                 "the statement would bind %zd values; one statement binds at most %zd", count,
                 kMaxBindValues);
    throw py::error_already_set();
}

py::object nothing_to_select(py::handle model_name, py::handle columns) {
    if (length(columns) > 0) return py::object();
    return message_reply(concat({text_of(model_name), TS_STR("无任何模型属性列可查询")}), 404);
}

py::object build_sql(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle model_name = a[2];
    py::handle args = a[3];
    py::handle extra_conds = a[4];
    py::handle extra_params = a[5];

    py::object ctx = new_dict();
    set_item(ctx, TS_NAME(user), user);

    py::object info = call_method(self, TS_NAME(model_info), model_name, user);
    if (info.is_none()) {
        py::object name = steal(PyObject_Format(model_name.ptr(), TS_STR("").ptr()));
        return message_reply(concat({TS_STR("业务模型（"), name, TS_STR("）不存在")}), 404);
    }
    py::object main_table = call_method(info, TS_NAME(main_table_name));

    // Property filter: the request's `columns`, when it is a non-empty list or tuple.
    py::object columns = get(args, TS_NAME(columns));
    py::object filter_props = py::none();
    if (truthy(columns) && (PyList_Check(columns.ptr()) || PyTuple_Check(columns.ptr())) &&
        length(columns) > 0) {
        filter_props = steal(PySet_New(columns.ptr()));
    }

    auto [join_cond, join_params] =
        unpack<2>(call_method(self, TS_NAME(parse_join_cond), args, info));

    py::object block;
    {
        py::object build = attr(self, TS_NAME(build_sql_blocks));
        py::object positional = py::make_tuple(info);
        py::object keywords = new_dict();
        set_item(keywords, TS_NAME(filter_props), filter_props);
        set_item(keywords, TS_NAME(join_cond), join_cond);
        set_item(keywords, TS_NAME(ctx), ctx);
        block = call_with_keywords(build, positional, keywords);
    }
    // Asked only for properties that are hidden, unknown or not selected, the
    // statement would select nothing.
    if (!filter_props.is_none()) {
        py::object refused = nothing_to_select(model_name, attr(block, TS_NAME(select_columns)));
        if (refused) return refused;
    }

    auto [acl_conds, acl_params, acl_join] =
        unpack<3>(call_method(self, TS_NAME(build_acl_cond_sql), ctx, model_name));
    extend(attr(block, TS_NAME(join_tables)), acl_join);

    py::object params = new_dict();
    update(params, attr(block, TS_NAME(params)));
    check_row_level(join_params, acl_params);
    update(params, join_params);
    update(params, acl_params);

    // Free-text search: like on the search columns, equality on the match columns.
    py::object search_conds = steal(PyList_New(0));
    py::object key = get(args, TS_NAME(key));
    if (truthy(key)) {
        py::object text = search_text(key);
        py::object search_columns = attr(block, TS_NAME(search_columns));
        if (length(search_columns) > 0) {
            py::object items = steal(PyObject_GetIter(search_columns.ptr()));
            while (PyObject* next = PyIter_Next(items.ptr())) {
                py::object column = py::reinterpret_steal<py::object>(next);
                append(search_conds, concat({column, TS_STR(" like :key")}));
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            set_item(params, TS_NAME(key), concat({TS_STR("%"), text, TS_STR("%")}));
        }
        py::object match_columns = attr(block, TS_NAME(match_columns));
        if (length(match_columns) > 0) {
            py::object items = steal(PyObject_GetIter(match_columns.ptr()));
            while (PyObject* next = PyIter_Next(items.ptr())) {
                py::object column = py::reinterpret_steal<py::object>(next);
                append(search_conds, concat({column, TS_STR(" = :key_raw")}));
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            set_item(params, TS_NAME(key_raw), key);
        }
    }

    auto [json_conds, json_params] =
        unpack<2>(call_method(self, TS_NAME(parse_where_cond), args, info));

    // Condition groups, each only when it has conditions: row-level, search,
    // request where, the caller's extra conditions.
    py::object conds = attr(block, TS_NAME(conds));
    if (length(acl_conds) > 0)
        call_method(self, TS_NAME(add_cond), conds, acl_conds, TS_STR("and"));
    if (length(search_conds) > 0) {
        append(conds, concat({TS_STR("("), join(TS_STR(" or "), search_conds), TS_STR(")")}));
    }
    if (length(json_conds) > 0) {
        call_method(self, TS_NAME(add_cond), conds, json_conds, TS_STR("and"));
        check_row_level(json_params, acl_params);
        update(params, json_params);
    }
    if (length(extra_conds) > 0) {
        call_method(self, TS_NAME(add_cond), conds, extra_conds, TS_STR("and"));
    }
    if (length(extra_params) > 0) {
        check_row_level(extra_params, acl_params);
        update(params, extra_params);
    }

    py::object orderby = call_method(self, TS_NAME(parse_orderby), args, info);
    if (truthy(orderby) && length(orderby) > 0) put_request_order(block, orderby);

    // The model's own where, group-by, order-by and distinct settings.
    py::object model = attr(info, TS_NAME(model));
    py::object model_where = trimmed_setting(model, TS_NAME(where));
    py::object model_groupby = trimmed_setting(model, TS_NAME(groupBy));
    py::object model_orderby = trimmed_setting(model, TS_NAME(orderBy));
    py::object model_distinct = get(model, TS_NAME(distinctEnabled));
    if (truthy(model_where)) {
        auto [where, where_params] =
            unpack<2>(call_method(self, TS_NAME(normalize_sql), model_where, ctx));
        if (length(where_params) > 0) update(params, where_params);
        append(conds, concat({TS_STR("("), where, TS_STR(")")}));
    }
    if (truthy(model_groupby)) append(attr(block, TS_NAME(groupby_columns)), model_groupby);
    if (truthy(model_orderby)) append(attr(block, TS_NAME(orderby_columns)), model_orderby);
    if (truthy(model_distinct)) set_attr(block, TS_NAME(distinct_enabled), py::bool_(true));
    check_bind_count(params);

    py::object result = call(module_global(TS_NAME(SqlResult)));
    set_attr(result, TS_NAME(distinct),
             truthy(attr(block, TS_NAME(distinct_enabled))) ? TS_STR("distinct") : TS_STR(""));
    py::object select_columns = attr(block, TS_NAME(select_columns));
    set_attr(result, TS_NAME(columns), select_columns);
    set_attr(result, TS_NAME(export_columns), attr(block, TS_NAME(export_columns)));
    set_attr(result, TS_NAME(tables), call_method(block, TS_NAME(sorted_join_tables)));
    py::object groupby = attr(block, TS_NAME(groupby_columns));
    set_attr(result, TS_NAME(groupby), groupby);
    py::object result_orderby = attr(block, TS_NAME(orderby_columns));
    set_attr(result, TS_NAME(orderby), result_orderby);

    if (length(result_orderby) == 0 && length(groupby) == 0) {
        py::object order = default_order(self, model, main_table, select_columns);
        if (order) set_attr(result, TS_NAME(orderby), order);
    }

    set_attr(result, TS_NAME(conds), conds);
    set_attr(result, TS_NAME(params), params);
    set_attr(result, TS_NAME(metadata), attr(block, TS_NAME(metadata)));
    set_attr(result, TS_NAME(export_props), attr(block, TS_NAME(export_props)));
    return reply(result, 200);
}

}  // namespace tessaly::query
