// Property rows of one table of a model, generated from the table's columns
// (or from the result columns of the model's SQL source).
#include <utility>

#include "../python/objects.h"
#include "column_list.h"
#include "generate.h"
#include "prop_limits.h"

namespace tessaly::generate {
namespace {

const char* const kPropsOfModel = "select * from _prop where model=:model";
const char* const kDeleteById = "delete from _prop where id=:id";
const char* const kPropByName = "select * from _prop where model=:model and name=:name";

// The working values of one call and the session statements it makes.
class Generation {
  public:
    Generation(py::handle self, py::handle s, py::handle model, py::object table_name,
               py::object column_map)
        : self_(self),
          s_(s),
          model_(model),
          table_name_(std::move(table_name)),
          column_map_(std::move(column_map)),
          limits_(self) {}

    const py::object& column_map() const { return column_map_; }

    // Deletes the rows of this table whose plain column is gone.
    void remove_vanished_columns() const {
        py::object rows = query(kPropsOfModel, py::arg("model") = model_);
        for (py::handle row : rows) {
            py::object table = attr(row, TS_NAME(table));
            if (!equal(table, table_name_) || !truthy(table)) continue;
            py::object column = attr(row, TS_NAME(column));
            if (!truthy(column) || contains(column_map_, column)) continue;
            if (truthy(attr(row, TS_NAME(asEnabled)))) continue;
            delete_row(row);
        }
    }

    // Deletes this table's rows named `name`; rows of that name that belong to
    // the model's other tables stay.
    void remove_property(py::handle name) const {
        py::object rows = query(kPropByName, py::arg("model") = model_, py::arg("name") = name);
        for (py::handle row : rows) {
            if (equal(attr(row, TS_NAME(table)), table_name_)) delete_row(row);
        }
    }

    // Adds the row of property `name` unless the model has one of that name.
    // `source` is the column object (None for an alias entry); `as_enabled`
    // is left out of the row when it is a null handle. A row whose texts do
    // not fit the `_prop` columns is fitted or passed over (PropLimits).
    void add_property(py::handle name, py::handle column, py::handle source,
                      py::handle as_enabled) const {
        py::object existing = attr(s_, TS_NAME(query_one))(kPropByName, py::arg("model") = model_,
                                                           py::arg("name") = name);
        if (truthy(existing)) return;
        py::dict row;
        row[TS_NAME(model)] = model_;
        row[TS_NAME(name)] = name;
        row[TS_NAME(table)] = table_name_;
        row[TS_NAME(column)] = column;
        if (as_enabled) row[TS_NAME(asEnabled)] = as_enabled;
        row[TS_NAME(dataType)] = call_method(self_, TS_NAME(guess_column_type), source);
        row[TS_NAME(displayName)] = display_name(name, source);
        if (!limits_.fit(row)) return;
        call_method(s_, TS_NAME(add), TS_STR("_prop"), row);
    }

  private:
    template <typename... Params>
    py::object query(const char* sql, Params&&... params) const {
        return attr(s_, TS_NAME(query))(sql, std::forward<Params>(params)...);
    }

    void delete_row(py::handle row) const {
        attr(s_, TS_NAME(execute))(kDeleteById, py::arg("id") = attr(row, TS_NAME(id)));
    }

    // The column's comment, or a name made from the property name.
    py::object display_name(py::handle name, py::handle source) const {
        if (!source.is_none()) {
            py::object comment = attr(source, TS_NAME(comment));
            if (truthy(comment)) return comment;
        }
        return call_method(self_, TS_NAME(beautify_display_name), name);
    }

    py::handle self_;
    py::handle s_;
    py::handle model_;
    py::object table_name_;
    py::object column_map_;
    PropLimits limits_;
};

// The columns of a reflected table by name, in the table's order.
py::object columns_by_name(py::handle table) {
    py::dict columns;
    for (py::handle column : attr(table, TS_NAME(c))) columns[attr(column, TS_NAME(name))] = column;
    return std::move(columns);
}

// `alias` + "." + name
py::object prefixed(py::handle alias, py::handle name) {
    return concat({alias, TS_STR("."), name});
}

// The listed entries: a row per alias entry and per listed column of the
// table. Gives the names of the alias entries.
py::object add_listed(const Generation& generation, py::handle columns, py::handle alias,
                      bool is_main) {
    py::object alias_names = new_list();
    const bool prefix = truthy(alias) && !is_main;
    py::object one = py::int_(1);
    py::object zero = py::int_(0);
    for (py::handle entry : columns) {
        AliasEntry alias_entry;
        if (split_alias_entry(entry, alias_entry)) {
            append(alias_names, alias_entry.name);
            generation.add_property(alias_entry.name, alias_entry.expression, py::none(), one);
            continue;
        }
        if (!contains(generation.column_map(), entry)) continue;
        py::object name = prefix ? prefixed(alias, entry) : borrow(entry);
        generation.add_property(name, entry, item(generation.column_map(), entry), zero);
    }
    return alias_names;
}

// The main table's pass over all its columns: a row for each column that has
// none, and, under a column list, the rows of the columns it leaves out
// removed.
void add_whole_table(const Generation& generation, py::handle columns, py::handle alias_names,
                     py::handle alias) {
    const bool prefix = truthy(alias);
    const py::object& column_map = generation.column_map();
    for (py::handle key : column_map) {
        py::object column = item(column_map, key);
        py::object column_name = attr(column, TS_NAME(name));
        py::object name = prefix ? prefixed(alias, column_name) : column_name;
        if (!columns.is_none() && !contains(columns, column_name) &&
            !contains(alias_names, column_name)) {
            generation.remove_property(name);
            continue;
        }
        generation.add_property(name, column_name, column, py::handle());
    }
}

}  // namespace

py::object generate_table_columns(Args a) {
    py::handle self = a[0];
    py::handle s = a[1];
    py::handle model = a[2];
    py::handle table = a[3];
    py::object columns = column_list(a[4]);
    py::handle alias = a[5];
    const bool is_main = truthy(a[6]);
    py::handle info = a[7];

    py::object column_map;
    py::object table_name;
    if (table.is_none()) {
        py::object model_mapping = attr(info, TS_NAME(model));
        py::object sql = item(model_mapping, TS_NAME(sql));
        if (!truthy(sql)) return py::none();
        column_map = call_method(s, TS_NAME(query_meta), sql);
        if (column_map.is_none()) return py::none();
        table_name = item(model_mapping, TS_NAME(alias));
        if (!truthy(table_name)) table_name = item(model_mapping, TS_NAME(table));
    } else {
        column_map = columns_by_name(table);
        table_name = attr(table, TS_NAME(name));
    }

    const Generation generation(self, s, model, table_name, column_map);
    generation.remove_vanished_columns();
    py::object alias_names =
        columns.is_none() ? new_list() : add_listed(generation, columns, alias, is_main);
    if (is_main) add_whole_table(generation, columns, alias_names, alias);
    return py::none();
}

}  // namespace tessaly::generate
