// The guarded SELECT of the record writes: the model's FROM item and joins,
// and the acting user's row-level conditions on the main table, of which any
// one suffices.
//
// The statement names the main table as the model's FROM item names it (its
// alias when it has one), since the row-level conditions and the model's
// joins are written against that name; key conditions that qualify a column
// by the table's own name are requalified to it. The bind values of the
// block (context variables of an SQL source or a stored join) and of the
// row-level conditions are passed with the statement; one name bound to two
// different values is a ValueError.
//
// A write by a key touches every row of the main table that the key matches,
// which need not be the row a guarded read finds (an `id` column need not be
// unique); so under row-level conditions a write also checks that each of
// those rows passes them.
#pragma once

#include <initializer_list>

#include "../python/objects.h"

namespace tessaly::write {

class Guard {
  public:
    // build_acl_cond_sql for the main table named `table_name`, then
    // build_sql_blocks, both through the object and with the context {"user": user}.
    Guard(py::handle self, py::handle info, py::handle table_name, py::handle user);

    // True when the user has at least one row-level condition; only then are
    // the joins of the row-level permissions part of the statement.
    bool row_level() const { return row_level_; }

    // "select <Q>.* from <joins> where <where>"
    py::str select(py::handle where) const;

    // "select <Q>.<id> from <joins> where <where>": only the ids, for a check
    // that needs no other column of the rows it finds.
    py::str select_ids(py::handle where) const;

    // The row-level conditions joined with " or ".
    py::str any_condition() const;

    // "(<keys>) and (<any_condition>)"
    py::str keys_and_row_level(py::handle keys) const;

    // <Q>.<id>, the id column of the main table.
    py::str id_column() const;

    // The conditions `conds`, written against the table's own name, joined
    // with " and " and written against Q.
    py::str all_of(py::handle conds) const;

    // True when every row of the main table that the key conditions `keys`
    // (written against the table's own name, bound by `key_params`) match
    // passes the row-level conditions, and always without them: the rows
    // the keys match in the table alone are all among those the guarded
    // statement finds. Rows are told apart by the table's primary key, or by
    // all their columns when it has none. Both reads are the `query` of
    // `reader` (a session or the handle).
    bool every_row_passes(py::handle reader, py::handle keys, py::handle key_params) const;

    // every_row_passes for key conditions on the id column alone, bound by
    // `key_params`. When the id column is the table's whole primary key and
    // each id is of the column's own kind, each names one row, which the
    // guarded read has already found, so nothing more is read. (A number
    // compared with a text column matches every text that reads as that
    // number on MariaDB, so it gets the full check.)
    bool every_row_by_id_passes(py::handle reader, py::handle keys, py::handle key_params) const;

    // every_row_by_id_passes for the rows whose id is `id`.
    bool every_row_with_id_passes(py::handle reader, py::handle id) const;

    // The bind values of the statement: the block's, the row-level ones when
    // they apply, then each of `more` (mappings).
    py::dict params(std::initializer_list<py::handle> more) const;

  private:
    // `cond`, written against the table's own name, written against Q.
    py::object requalified(py::handle cond) const;

    // The columns that tell the rows of the main table apart.
    py::object identity_columns() const;

    // True when the main table's primary key is its id column alone and
    // every value of `ids` (a mapping of bind values) is of that column's
    // kind: an int (not a bool) for an integer column, a text for a text one.
    bool ids_name_one_row_each(py::handle ids) const;

    py::handle self_;
    py::object main_table_;  // the reflected main table
    py::object table_;       // the escaped name of the table itself
    py::object qualifier_;   // the escaped name the FROM item gives it
    py::object joins_;
    py::object conds_;
    py::object block_params_;
    py::object acl_params_;
    bool row_level_ = false;
};

}  // namespace tessaly::write
