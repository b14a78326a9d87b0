// SqlBlock, SqlResult and trim_get.
#include <vector>

#include "../python/values.h"
#include "query.h"
#include "readers.h"

namespace tessaly::query {

py::object sql_block_init(Args a) {
    py::handle self = a[0];
    set_attr(self, TS_NAME(select_columns), new_list());
    set_attr(self, TS_NAME(export_columns), new_list());
    set_attr(self, TS_NAME(join_tables), new_list());
    set_attr(self, TS_NAME(search_columns), new_list());
    set_attr(self, TS_NAME(match_columns), new_list());
    set_attr(self, TS_NAME(filter_columns), new_list());
    set_attr(self, TS_NAME(filter_params), new_list());
    set_attr(self, TS_NAME(orderby_columns), new_list());
    set_attr(self, TS_NAME(groupby_columns), new_list());
    set_attr(self, TS_NAME(conds), new_list());
    set_attr(self, TS_NAME(params), new_dict());
    set_attr(self, TS_NAME(metadata), py::none());
    set_attr(self, TS_NAME(export_props), new_list());
    set_attr(self, TS_NAME(distinct_enabled), py::bool_(false));
    return py::none();
}

// The texts of join_tables ordered by their sort keys; a stable sort, so
// joins with equal keys keep the order in which they were added. The list's
// own sort orders the positions by key: whatever the keys' `<` answers, it
// compares only the keys, passes out what a comparison raises and leaves a
// permutation of the positions.
py::object sorted_join_tables(Args a) {
    // A tuple of the pairs stays alive while the keys compare, whatever they do
    // to join_tables.
    py::object pairs = steal(PySequence_Tuple(attr(a[0], TS_NAME(join_tables)).ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(pairs.ptr());
    py::object keys = steal(PyList_New(n));
    py::object order = steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyTuple_GET_ITEM(pairs.ptr(), i);
        PyList_SET_ITEM(keys.ptr(), i, steal(PySequence_GetItem(pair, 1)).release().ptr());
        PyList_SET_ITEM(order.ptr(), i, steal(PyLong_FromSsize_t(i)).release().ptr());
    }
    py::object by_key = new_dict();
    set_item(by_key, TS_NAME(key), attr(keys, TS_NAME(__getitem__)));
    py::object no_args = steal(PyTuple_New(0));
    call_with_keywords(attr(order, TS_NAME(sort)), no_args, by_key);

    py::object texts = steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_ssize_t at = PyLong_AsSsize_t(PyList_GET_ITEM(order.ptr(), i));
        PyObject* pair = PyTuple_GET_ITEM(pairs.ptr(), at);
        PyList_SET_ITEM(texts.ptr(), i, steal(PySequence_GetItem(pair, 0)).release().ptr());
    }
    return texts;
}

py::object sql_result_init(Args a) {
    py::handle self = a[0];
    set_attr(self, TS_NAME(distinct), TS_STR(""));
    set_attr(self, TS_NAME(columns), new_list());
    set_attr(self, TS_NAME(export_columns), new_list());
    set_attr(self, TS_NAME(tables), new_list());
    set_attr(self, TS_NAME(conds), new_list());
    set_attr(self, TS_NAME(orderby), new_list());
    set_attr(self, TS_NAME(params), new_dict());
    set_attr(self, TS_NAME(groupby), new_list());
    set_attr(self, TS_NAME(metadata), py::none());
    set_attr(self, TS_NAME(export_props), new_list());
    return py::none();
}

// The SELECT text: "select " + distinct + " " + columns + " from " + tables,
// then the WHERE, GROUP BY and ORDER BY clauses that have items. Repeated
// order items are written once, at their first place.
py::object to_sql(Args a) {
    py::handle self = a[0];
    const bool export_columns = truthy(a[1]);
    py::str column_text =
        join(TS_STR(","), attr(self, export_columns ? TS_NAME(export_columns) : TS_NAME(columns)));
    py::str table_text = join(TS_STR(" "), attr(self, TS_NAME(tables)));
    py::str distinct = text_of(attr(self, TS_NAME(distinct)));
    // Every part is held here until the one concatenation at the end.
    std::vector<py::object> held{distinct, column_text, table_text};
    std::vector<py::handle> parts{TS_STR("select "), distinct,         TS_STR(" "),
                                  column_text,       TS_STR(" from "), table_text};

    py::object conds = attr(self, TS_NAME(conds));
    if (length(conds) > 0) {
        held.push_back(join(TS_STR(" and "), conds));
        parts.insert(parts.end(), {TS_STR(" where "), held.back()});
    }
    py::object groupby = attr(self, TS_NAME(groupby));
    if (length(groupby) > 0) {
        held.push_back(join(TS_STR(" , "), groupby));
        parts.insert(parts.end(), {TS_STR(" group by "), held.back()});
    }
    py::object orderby = attr(self, TS_NAME(orderby));
    if (length(orderby) > 0) {
        py::object kept = steal(PyList_New(0));
        py::object items = steal(PyObject_GetIter(orderby.ptr()));
        while (PyObject* next = PyIter_Next(items.ptr())) {
            py::object item = py::reinterpret_steal<py::object>(next);
            if (!contains(kept, item)) append(kept, item);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        held.push_back(join(TS_STR(" , "), kept));
        parts.insert(parts.end(), {TS_STR(" order by "), held.back()});
    }
    return concat(parts.data(), parts.size());
}

py::object trimmed_setting(py::handle d, py::handle key) {
    py::object value = get(d, key);
    if (!truthy(value)) return py::none();
    return call_method(value, TS_NAME(strip));
}

py::object trim_get(Args a) {
    return trimmed_setting(a[0], a[1]);
}

}  // namespace tessaly::query
