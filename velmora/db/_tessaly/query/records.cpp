// SqlBlock, SqlResult and trim_get.
#include <algorithm>
#include <vector>

#include "../python/values.h"
#include "query.h"
#include "readers.h"

namespace tessaly::query {
namespace {

// `a < b` for sort keys; integer keys, the usual case, compare without a call.
bool key_less(PyObject* a, PyObject* b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int overflow_a = 0;
        int overflow_b = 0;
        const long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
        const long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
        if (overflow_a == 0 && overflow_b == 0) return x < y;
    }
    const int result = PyObject_RichCompareBool(a, b, Py_LT);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

}  // namespace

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
// joins with equal keys keep the order in which they were added.
py::object sorted_join_tables(Args a) {
    // A tuple of the pairs, and their keys, stay alive while the keys compare.
    py::object pairs = steal(PySequence_Tuple(attr(a[0], TS_NAME(join_tables)).ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(pairs.ptr());
    std::vector<py::object> keys;
    keys.reserve(static_cast<size_t>(n));
    std::vector<Py_ssize_t> order;
    order.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        keys.push_back(steal(PySequence_GetItem(PyTuple_GET_ITEM(pairs.ptr(), i), 1)));
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&keys](Py_ssize_t x, Py_ssize_t y) {
        return key_less(keys[static_cast<size_t>(x)].ptr(), keys[static_cast<size_t>(y)].ptr());
    });
    py::object texts = steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyTuple_GET_ITEM(pairs.ptr(), order[static_cast<size_t>(i)]);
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
