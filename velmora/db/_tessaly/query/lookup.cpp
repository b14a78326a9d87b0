// Lookup joins of properties that show columns of another table, and the
// export lists of a block in which no property is exported.
#include "../python/values.h"
#include "block.h"

namespace tessaly::query {
namespace {}  // namespace

bool BlockBuilder::lookup(PropertyPass& pass) {
    py::handle prop = pass.prop;
    py::object trans_table = get(prop, TS_NAME(transTable));
    py::object trans_columns = get(prop, TS_NAME(transColumns));
    if (!truthy(trans_table) || !truthy(trans_columns)) return true;

    // "table.column": anything else gives the property no lookup and ends its pass.
    py::object parts = split(trans_table, TS_STR("."));
    if (length(parts) != 2) return false;
    auto [table, column] = unpack<2>(parts);
    if (!db_tables) db_tables = attr(attr(self, TS_NAME(db)), TS_NAME(tables));
    py::object trans_t = get(db_tables, table);
    lookups.emplace_back(table, trans_t);
    if (trans_t.is_none()) return false;

    py::object object_name = get(prop, TS_NAME(transObjectName));
    if (!truthy(object_name)) object_name = table;
    py::object to_columns = split(trans_columns, TS_STR(","));
    py::object first_column = item(to_columns, py::int_(0));

    // The property side of the ON clause is the property's own qualified
    // column; without one, the property key under the name by which the FROM
    // clause knows the main table.
    py::object property_side =
        pass.full_c.is_none()
            ? py::object(concat({escape(main_alias), TS_STR("."), escape(pass.key)}))
            : pass.full_c;
    py::object escaped_object = escape(object_name);
    py::str join =
        concat({TS_STR("left join "), escape(table), TS_STR(" "), escaped_object, TS_STR(" on "),
                property_side, TS_STR("="), escaped_object, TS_STR("."), escape(column)});
    // One more than the key of the join added last.
    py::object last = item(join_tables, py::int_(-1));
    py::object order = steal(PyNumber_Add(item(last, py::int_(1)).ptr(), py::int_(1).ptr()));
    append(join_tables, py::make_tuple(join, order));

    py::str lookup_column = concat({object_name, TS_STR("."), first_column});
    if (pass.search) pass.search_c = lookup_column;
    if (pass.match) pass.match_c = lookup_column;
    if (pass.filter || truthy(get(prop, TS_NAME(transDict)))) {
        pass.filter_c = lookup_column;
        pass.filter_p = py::make_tuple(object_name, first_column);
    }

    py::object entries = steal(PyObject_GetIter(to_columns.ptr()));
    while (PyObject* next = PyIter_Next(entries.ptr())) {
        py::object c = py::reinterpret_steal<py::object>(next);
        if (!is_column(trans_t, c)) continue;
        py::str select_c = concat({escaped_object, TS_STR("."), escape(c), TS_STR(" as \""),
                                   object_name, TS_STR("."), c, TS_STR("\"")});
        select_once(select_c);
        if (pass.exported) export_once(select_c);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

void BlockBuilder::export_fallback() {
    if (length(export_props) != 0) return;
    set_attr(block, TS_NAME(export_columns), steal(PySequence_List(select_columns.ptr())));
    py::object props = steal(PyList_New(0));
    py::object records = steal(PyObject_GetIter(default_export_props.ptr()));
    while (PyObject* next = PyIter_Next(records.ptr())) {
        py::object prop = py::reinterpret_steal<py::object>(next);
        py::object name = record(prop, TS_NAME(name));
        const bool is_id =
            PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "id") == 0;
        if (!is_id) append(props, prop);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    set_attr(block, TS_NAME(export_props), props);
}

}  // namespace tessaly::query
