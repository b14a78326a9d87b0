// The state of one build_sql_blocks call, shared by the property loop
// (block.cpp) and the lookup and closing steps (lookup.cpp).
#pragma once

#include <utility>
#include <vector>

#include "readers.h"

namespace tessaly::query {

// What one property contributes, before the closing step appends it.
struct PropertyPass {
    py::handle key;     // the property key in info.props
    py::handle prop;    // its prop record
    py::object full_c;  // the qualified column, or None
    bool search = false;
    bool exported = false;
    bool match = false;
    bool filter = false;
    py::object search_c;
    py::object export_c;
    py::object export_prop;
    py::object match_c;
    py::object filter_c;
    py::object filter_p;
};

struct BlockBuilder {
    BlockBuilder(py::handle self, py::handle info);

    // Lookup step: a property with transTable and transColumns joins its
    // lookup table and selects the lookup columns. False ends the pass.
    bool lookup(PropertyPass& pass);
    // Closing step: appends the property's search, export, match and filter
    // entries to the block.
    void close(const PropertyPass& pass);
    // When no property is exported, export every selected column.
    void export_fallback();

    // Appends `text` to select_columns / export_columns unless already there.
    bool select_once(py::handle text);
    bool export_once(py::handle text);

    // The kept property pass (block_memo.cpp): takes it into the block when
    // it still holds for this call, or keeps the pass just made.
    bool take_kept_pass(py::handle key);
    void keep_pass(py::handle key, Py_ssize_t joins_before);

    // info.table_name(table), asked once per table name.
    py::object qualifier(py::handle table);

    // `column in table.c`, with each table's column collection read once.
    bool is_column(py::handle table, py::handle column);
    py::object columns_of(py::handle table);

    py::handle self;
    py::handle info;
    RecordReader record;
    Escape escape;

    py::object excluded;  // names of the properties hidden from the context user
    py::object block;
    py::object main_table;
    py::object main_alias;

    // The block's lists.
    py::object select_columns;
    py::object export_columns;
    py::object join_tables;
    py::object search_columns;
    py::object match_columns;
    py::object filter_columns;
    py::object filter_params;
    py::object orderby_columns;
    py::object export_props;

    py::object default_export_props;  // the properties newly selected, in loop order
    py::object selected;              // set of the texts in select_columns
    py::object exported;              // set of the texts in export_columns

    py::object db_tables;  // the handle's reflected tables, read at the first lookup
    // The tables the lookups found in db_tables (None where none), by name.
    std::vector<std::pair<py::object, py::object>> lookups;
    std::vector<std::pair<py::object, py::object>> table_columns;  // (table, column names)
    std::vector<std::pair<py::object, py::object>> qualifiers;     // (table name, qualifier)
};

}  // namespace tessaly::query
