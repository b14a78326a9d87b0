// export: every matching row, from the requested page on, written to a
// spreadsheet with the value dictionaries of its columns translated.
#include "../frame/namespace.h"
#include "../python/names.h"
#include "../query/query.h"
#include "calls.h"
#include "read.h"

namespace tessaly::read {
namespace {

constexpr long kPageSize = 2000;

bool has_column(py::handle table, py::handle column) {
    return contains(attr(table, TS_NAME(c)), column);
}

// Consecutive pages of LIMIT/OFFSET over an order with ties may return tied
// rows in any order from one read to the next, and a statement that selects
// the main table's id has no order at all: ordering last by that id makes
// the order total, so the pages neither overlap nor skip rows. Left alone
// when the statement is grouped, when it reads an SQL source (whose columns
// are its own, whatever table the model names), or when the main table is
// not reflected or has no id column.
void order_totally(py::handle self, py::handle result) {
    py::object info = attr(result, TS_NAME(metadata));
    py::object model = attr(info, TS_NAME(model));
    if (truthy(query::trimmed_setting(model, TS_NAME(sql)))) return;
    py::object main_table = attr(info, TS_NAME(main_table));
    if (main_table.is_none() || !has_column(main_table, TS_NAME(id))) return;
    if (length(attr(result, TS_NAME(groupby))) > 0) return;

    py::object alias = item(model, TS_NAME(alias));
    py::object name = truthy(alias) ? alias : attr(main_table, TS_NAME(name));
    py::str column = concat({call_method(self, TS_NAME(escape), name), TS_STR("."),
                             call_method(self, TS_NAME(escape), TS_NAME(id))});
    py::str ordered = concat({column, TS_STR(" ")});
    py::object orderby = attr(result, TS_NAME(orderby));
    py::object items = steal(PyObject_GetIter(orderby.ptr()));
    while (PyObject* next = PyIter_Next(items.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(next);
        if (!PyUnicode_Check(entry.ptr())) continue;
        // "<column>" or "<column> <direction>"
        if (equal(entry, column)) return;
        const Py_ssize_t starts =
            PyUnicode_Tailmatch(entry.ptr(), ordered.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (starts < 0) throw py::error_already_set();
        if (starts == 1) return;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    append(orderby, concat({column, TS_STR(" asc")}));
}

// The first page to read: the query description's "page" when it is set,
// converted like a limit; otherwise 1.
py::object first_page(py::handle args) {
    py::object page = get(args, TS_NAME(page));
    if (!truthy(page)) return py::int_(1);
    return steal(PyNumber_Long(page.ptr()));
}

// Every row from `page` on, in pages of 2000, up to the first empty page.
py::object read_all(py::handle self, py::handle sql, py::handle params, py::object page,
                    py::handle session) {
    py::object size = py::int_(kPageSize);
    py::object no_count = py::int_(0);
    py::dict keywords = read_keywords(
        "query_page",
        {{TS_NAME(page), page}, {TS_NAME(limit), size}, {TS_NAME(do_count), no_count}}, params,
        session);
    py::object read_page = attr(attr(self, TS_NAME(db)), TS_NAME(query_page));
    py::object positional = py::make_tuple(sql);
    py::object one = py::int_(1);
    py::object data = new_list();
    while (true) {
        py::object rows = attr(call_with_keywords(read_page, positional, keywords), TS_NAME(data));
        // A page that gives no row is past the end, whatever kind of collection it is.
        const Py_ssize_t before = length(data);
        extend(data, rows);
        if (length(data) == before) break;
        page = steal(PyNumber_Add(page.ptr(), one.ptr()));
        set_item(keywords, TS_NAME(page), page);
    }
    return data;
}

// The value dictionary map of every visible property's transDict, read at
// once; empty when no property has one.
py::object dictionaries(py::handle self, py::handle info) {
    py::object domains = new_list();
    py::object props = attr(info, TS_NAME(props));
    py::object records = steal(PyObject_GetIter(call_method(props, TS_NAME(values)).ptr()));
    while (PyObject* next = PyIter_Next(records.ptr())) {
        py::object prop = py::reinterpret_steal<py::object>(next);
        py::object domain = get(prop, TS_NAME(transDict));
        if (truthy(domain)) append(domains, domain);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (length(domains) == 0) return new_dict();
    return call_method(self, TS_NAME(find_dict_domains), domains);
}

// A number compares with every other number; anything else (none, a text)
// has no place among them.
bool orderable(py::handle value) {
    return PyNumber_Check(value.ptr()) && !PyComplex_Check(value.ptr()) &&
           !PyUnicode_Check(value.ptr());
}

// Sorts the export properties in place by displayOrder, equal ones keeping
// their order; properties whose displayOrder is not a number follow the
// others, in their order.
void sort_by_display_order(py::handle props) {
    py::object ranked = new_list();
    py::object rest = new_list();
    Py_ssize_t position = 0;
    py::object records = steal(PyObject_GetIter(props.ptr()));
    while (PyObject* next = PyIter_Next(records.ptr())) {
        py::object prop = py::reinterpret_steal<py::object>(next);
        py::object order = get(prop, TS_NAME(displayOrder));
        if (orderable(order)) {
            // The position breaks ties, so the records themselves never compare.
            append(ranked, py::make_tuple(order, position, prop));
        } else {
            append(rest, prop);
        }
        ++position;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyList_Sort(ranked.ptr()) < 0) throw py::error_already_set();
    py::object sorted = new_list();
    for (py::handle entry : ranked) append(sorted, PyTuple_GET_ITEM(entry.ptr(), 2));
    for (py::handle prop : rest) append(sorted, prop);
    if (PySequence_SetSlice(props.ptr(), 0, PY_SSIZE_T_MAX, sorted.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// The column key of an export property: its name, or for a lookup the
// lookup's first column as the statement labels it.
py::object column_key(py::handle prop) {
    py::object object_name = get(prop, TS_NAME(transObjectName));
    py::object columns = get(prop, TS_NAME(transColumns));
    if (truthy(object_name) && truthy(columns)) {
        py::object first = item(split(columns, TS_STR(",")), py::int_(0));
        return concat({object_name, TS_STR("."), first});
    }
    return item(prop, TS_NAME(name));
}

// mapping.get(key) for a dict; `key in mapping` and mapping[key] otherwise.
// Null when the key is absent.
py::object find(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return value == nullptr ? py::object() : borrow(value);
    }
    if (!contains(mapping, key)) return py::object();
    return item(mapping, key);
}

// Writes the label of each coded cell in place of its code; a cell whose text
// form is no item key of its column's dictionary stays as read.
void translate(py::handle data, py::handle dictionaries) {
    if (length(dictionaries) == 0) return;
    py::object labels = new_list();  // (column key, value dictionary)
    for (auto entry : py::reinterpret_borrow<py::dict>(dictionaries)) {
        append(labels, py::make_tuple(entry.first, entry.second));
    }
    for (py::handle row : data) {
        for (py::handle entry : labels) {
            py::handle label = PyTuple_GET_ITEM(entry.ptr(), 0);
            py::object value = find(row, label);
            if (!value) continue;
            py::object code = PyUnicode_CheckExact(value.ptr()) ? value : text_of(value);
            py::object found = find(PyTuple_GET_ITEM(entry.ptr(), 1), code);
            if (found) set_item(row, label, item(found, TS_NAME(label)));
        }
    }
}

}  // namespace

py::object export_rows(Args a) {
    py::handle self = a[0];
    py::handle args = a[3];
    py::handle session = a[6];
    py::object result;
    py::object refused = check_and_compile({a[0], a[1], a[2], a[3], a[4], a[5]},
                                           TS_STR("exportEnabled"), TS_STR("导出"), result);
    if (refused) return refused;
    if (length(attr(result, TS_NAME(export_columns))) == 0) {
        return message_reply(TS_STR("No column to export"), 600);
    }

    order_totally(self, result);
    py::object keywords = new_dict();
    set_item(keywords, TS_NAME(export), py::bool_(true));
    py::object sql = call_with_keywords(attr(result, TS_NAME(to_sql)), py::make_tuple(), keywords);
    py::object data = read_all(self, sql, attr(result, TS_NAME(params)), first_page(args), session);

    py::object info = attr(result, TS_NAME(metadata));
    py::object domains = dictionaries(self, info);
    py::object title = item(attr(info, TS_NAME(model)), TS_NAME(displayName));

    py::object props = attr(result, TS_NAME(export_props));
    sort_by_display_order(props);
    py::object headers = new_list();
    py::object keys = new_list();
    py::dict translated;  // column key -> value dictionary
    for (py::handle prop : props) {
        append(headers, get(prop, TS_NAME(displayName)));
        py::object key = column_key(prop);
        append(keys, key);
        py::object domain = get(prop, TS_NAME(transDict));
        if (!truthy(domain)) continue;
        py::object dictionary = get(domains, domain);
        if (truthy(dictionary)) set_item(translated, key, dictionary);
    }
    translate(data, translated);

    auto [path, filename] =
        unpack<2>(call(module_global(TS_NAME(create_sheet)), info, title, headers, keys, data));
    py::object body = new_dict();
    set_item(body, TS_NAME(path), path);
    set_item(body, TS_NAME(filename), filename);
    return reply(call(module_global(TS_NAME(Dict)), body), 200);
}

}  // namespace tessaly::read
