// build_sql_blocks: the FROM item, the model joins and, per property, its
// select text, default order item and search, export, match and filter
// entries (the lookup and closing steps are in lookup.cpp).
#include "block.h"

#include "../frame/cache_key.h"
#include "../frame/namespace.h"
#include "../python/values.h"
#include "query.h"

namespace tessaly::query {
namespace {

bool present(const py::object& value) {
    return value && truthy(value);
}

bool not_equal(py::handle a, py::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// `text` with the label of property `name`: text + ' as "' + name + '"'.
py::str labelled(py::handle text, py::handle name) {
    return concat({text, TS_STR(" as \""), name, TS_STR("\"")});
}

}  // namespace

BlockBuilder::BlockBuilder(py::handle self, py::handle info)
    : self(self), info(info), escape(self) {}

// The names of a table's columns, read once per call: the set of the keys of
// its column collection, which answers `name in table.c` for every text name
// without a call into the collection's own Python code per property. A
// collection without keys() is asked itself.
py::object BlockBuilder::columns_of(py::handle table) {
    for (const auto& [known, columns] : table_columns) {
        if (known.ptr() == table.ptr()) return columns;
    }
    py::object columns = attr(table, TS_NAME(c));
    PyObject* keys = PyObject_CallMethodObjArgs(columns.ptr(), TS_NAME(keys).ptr(), nullptr);
    if (keys != nullptr) {
        py::object names = steal(keys);
        columns = steal(PySet_New(names.ptr()));
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
    table_columns.emplace_back(py::reinterpret_borrow<py::object>(table), columns);
    return columns;
}

// `column in table.c`; a column name that is not text is no column of any table.
bool BlockBuilder::is_column(py::handle table, py::handle column) {
    return PyUnicode_Check(column.ptr()) && contains(columns_of(table), column);
}

// info.table_name(table), asked once per table name in a call: most
// properties of a model share its main table.
py::object BlockBuilder::qualifier(py::handle table) {
    for (const auto& [known, name] : qualifiers) {
        if (known.ptr() == table.ptr() || equal(known, table)) return name;
    }
    py::object name = call_method(info, TS_NAME(table_name), table);
    qualifiers.emplace_back(py::reinterpret_borrow<py::object>(table), name);
    return name;
}

bool BlockBuilder::select_once(py::handle text) {
    if (contains(selected, text)) return false;
    append(select_columns, text);
    if (PySet_Add(selected.ptr(), text.ptr()) < 0) throw py::error_already_set();
    return true;
}

bool BlockBuilder::export_once(py::handle text) {
    if (contains(exported, text)) return false;
    append(export_columns, text);
    if (PySet_Add(exported.ptr(), text.ptr()) < 0) throw py::error_already_set();
    return true;
}

namespace {

// The FROM item and the model joins; sets the block's join_tables and params.
// True when the model reads an SQL source instead of its main table.
bool add_tables(BlockBuilder& b, py::handle model, py::handle join_cond, py::handle ctx) {
    py::handle self = b.self;
    py::object from = concat({b.escape(b.main_table), TS_STR(" "), b.escape(b.main_alias)});
    // A model whose SQL source is blank has none: it reads its main table.
    py::object whole_sql = trimmed_setting(model, TS_NAME(sql));
    if (truthy(whole_sql)) {
        auto [text, params] = unpack<2>(call_method(self, TS_NAME(normalize_sql), whole_sql, ctx));
        set_attr(b.block, TS_NAME(params), params);
        from = concat({TS_STR("("), text, TS_STR(") as "), b.main_alias});
    }
    b.join_tables = steal(PyList_New(0));
    append(b.join_tables, py::make_tuple(from, -1));
    set_attr(b.block, TS_NAME(join_tables), b.join_tables);
    py::object block_params = attr(b.block, TS_NAME(params));

    py::object entries = steal(PyObject_GetIter(attr(b.info, TS_NAME(join_tables)).ptr()));
    while (PyObject* next = PyIter_Next(entries.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(next);
        py::object table = item(entry, TS_NAME(table));
        py::object join = get(entry, TS_NAME(join));
        const bool stored = truthy(join);
        if (stored) {
            auto [text, params] = unpack<2>(call_method(self, TS_NAME(normalize_sql), join, ctx));
            join = text;
            update(block_params, params);
        } else {
            join = concat({TS_STR("left join "), b.escape(table)});
        }
        py::object alias = item(entry, TS_NAME(alias));
        py::object cond = get(join_cond, truthy(alias) ? alias : table);
        if (truthy(cond)) {
            // The request's condition completes a bare join's ON clause; after a
            // stored join text it is added in its own parentheses, so that an
            // "or" in it cannot undo the stored condition.
            join = stored ? concat({join, TS_STR(" and ("), cond, TS_STR(")")})
                          : concat({join, TS_STR(" on "), cond});
        }
        append(b.join_tables, py::make_tuple(join, item(entry, TS_NAME(order))));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return truthy(whole_sql);
}

// One property of the model: steps up to the default order item, then the
// lookup and closing steps.
void add_property(BlockBuilder& b, PropertyPass& pass, py::handle tables, bool has_sql,
                  py::handle sql_qualifier) {
    py::handle prop = pass.prop;
    py::object table = b.record(prop, TS_NAME(table));
    if (!truthy(table)) return;
    py::object name = b.record(prop, TS_NAME(name));
    if (contains(b.excluded, name)) return;

    py::object prop_t = get(tables, table);
    py::object table_name =
        has_sql ? py::reinterpret_borrow<py::object>(sql_qualifier) : b.qualifier(table);
    py::object column = b.record(prop, TS_NAME(column));
    const bool as_enabled = truthy(b.record(prop, TS_NAME(asEnabled)));
    if (!has_sql) {
        if (prop_t.is_none()) return;
        if (!as_enabled && !b.is_column(prop_t, column)) return;
    }

    py::object select_c;
    if (contains(name, TS_STR("."))) {
        pass.full_c = b.escape(name);
        select_c = labelled(pass.full_c, name);
    } else {
        pass.full_c = concat({b.escape(table_name), TS_STR("."), b.escape(column)});
        if (as_enabled || (truthy(column) && not_equal(column, name))) {
            // A column selected under another name keeps its qualifier: bare,
            // it is ambiguous as soon as a joined table has a column of the
            // same name. An expression ("as" column that its table lacks, or
            // whose table is unknown) is written as it stands.
            const bool expression = prop_t.is_none() ? as_enabled : !b.is_column(prop_t, column);
            if (expression) {
                select_c = labelled(b.escape(column), name);
                if (!prop_t.is_none()) pass.full_c = py::none();
            } else {
                select_c = labelled(pass.full_c, name);
            }
        } else {
            select_c = pass.full_c;
        }
    }

    if (truthy(get(prop, TS_NAME(selectEnabled))) && b.select_once(select_c)) {
        append(b.default_export_props, prop);
    }

    pass.search = truthy(get(prop, TS_NAME(searchEnabled)));
    pass.exported = truthy(get(prop, TS_NAME(exportEnabled)));
    pass.match = truthy(get(prop, TS_NAME(matchEnabled)));
    pass.filter = truthy(get(prop, TS_NAME(filterEnabled)));
    if (pass.search) pass.search_c = pass.full_c;
    if (pass.exported) {
        pass.export_c = select_c;
        pass.export_prop = py::reinterpret_borrow<py::object>(prop);
    }
    if (pass.match) pass.match_c = pass.full_c;
    if (pass.filter) {
        pass.filter_c = pass.full_c;
        pass.filter_p = py::make_tuple(table_name, column);
    }

    if (truthy(get(prop, TS_NAME(orderEnabled))) && truthy(get(prop, TS_NAME(orderAsDefault))) &&
        !pass.full_c.is_none()) {
        py::handle direction =
            truthy(get(prop, TS_NAME(orderDir))) ? TS_STR(" desc") : TS_STR(" asc");
        append(b.orderby_columns, concat({pass.full_c, direction}));
    }

    if (b.lookup(pass)) b.close(pass);
}

}  // namespace

void BlockBuilder::close(const PropertyPass& pass) {
    if (present(pass.search_c)) append(search_columns, pass.search_c);
    if (pass.export_c && PyUnicode_Check(pass.export_c.ptr()) &&
        PyUnicode_GET_LENGTH(pass.export_c.ptr()) > 0) {
        append(export_columns, pass.export_c);
        if (PySet_Add(exported.ptr(), pass.export_c.ptr()) < 0) throw py::error_already_set();
    }
    if (present(pass.export_prop)) append(export_props, pass.export_prop);
    if (present(pass.match_c)) append(match_columns, pass.match_c);
    if (present(pass.filter_c)) {
        append(filter_columns, pass.filter_c);
        append(filter_params, pass.filter_p);
    }
}

py::object build_sql_blocks(Args a) {
    py::handle self = a[0];
    py::handle info = a[1];
    py::handle filter_props = a[2];
    py::handle join_cond = a[3];
    py::handle ctx = a[4];

    BlockBuilder b(self, info);
    py::object model = attr(info, TS_NAME(model));
    py::object model_name = item(model, TS_NAME(model));
    py::object uid = borrow(TS_STR(""));
    if (truthy(ctx) && contains(ctx, TS_NAME(user))) {
        py::object user = item(ctx, TS_NAME(user));
        uid = b.record(user, TS_NAME(id));
        b.excluded = call_method(self, TS_NAME(acl_prop), uid, model_name);
    } else {
        b.excluded = steal(PySet_New(nullptr));
    }

    b.block = call(module_global(TS_NAME(SqlBlock)));
    set_attr(b.block, TS_NAME(metadata), info);
    b.main_table = call_method(info, TS_NAME(main_table_name));
    py::object alias = item(model, TS_NAME(alias));
    b.main_alias = truthy(alias) ? alias : b.main_table;

    const bool has_sql = add_tables(b, model, join_cond, ctx);

    b.select_columns = attr(b.block, TS_NAME(select_columns));
    b.export_columns = attr(b.block, TS_NAME(export_columns));
    b.search_columns = attr(b.block, TS_NAME(search_columns));
    b.match_columns = attr(b.block, TS_NAME(match_columns));
    b.filter_columns = attr(b.block, TS_NAME(filter_columns));
    b.filter_params = attr(b.block, TS_NAME(filter_params));
    b.orderby_columns = attr(b.block, TS_NAME(orderby_columns));
    b.export_props = attr(b.block, TS_NAME(export_props));
    b.selected = steal(PySet_New(b.select_columns.ptr()));
    b.exported = steal(PySet_New(b.export_columns.ptr()));
    b.default_export_props = steal(PyList_New(0));

    // Properties of a model with an SQL source are qualified by its alias.
    py::object sql_qualifier;
    if (has_sql) sql_qualifier = truthy(alias) ? alias : item(model, TS_NAME(table));

    // A block of every property may take the pass kept for this model and user.
    const bool filtering = truthy(filter_props);
    py::object kept_key;
    if (!filtering) {
        kept_key = cache_key("/block/", {model_name, uid});
        if (b.take_kept_pass(kept_key)) return b.block;
    }
    const Py_ssize_t joins_before = length(b.join_tables);

    py::object tables = attr(info, TS_NAME(tables));
    py::object props = attr(info, TS_NAME(props));
    py::object keys = steal(PyObject_GetIter(props.ptr()));
    while (PyObject* next = PyIter_Next(keys.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(next);
        if (filtering && !contains(filter_props, key)) continue;
        py::object prop = item(props, key);
        PropertyPass pass;
        pass.key = key;
        pass.prop = prop;
        add_property(b, pass, tables, has_sql, sql_qualifier);
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    b.export_fallback();
    if (kept_key) b.keep_pass(kept_key, joins_before);
    return b.block;
}

}  // namespace tessaly::query
