// The guarded SELECT of the record writes: the model's FROM item and joins,
// and the acting user's row-level conditions on the main table, of which any
// one suffices.
//
// The statement names the main table as the model's FROM item names it (its
// alias when it has one), since the row-level conditions and the model's
// joins are written against that name; key conditions that qualify a column
// by the table's own name are requalified to it. The bind values of the
// block (context variables of an SQL source or a stored join) and of the
// row-level conditions are passed with the statement; the request's key
// values are bound under names that none of those takes (see KeyTests).
//
// A write by a key touches every row of the main table that the key matches,
// which need not be the row a guarded read finds (an `id` column need not be
// unique); so under row-level conditions a write also checks that each of
// those rows passes them.
#pragma once

#include <initializer_list>

#include "../python/objects.h"
#include "key_test.h"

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

    // The conditions `conds`, written against the table's own name, joined
    // with " and " and written against Q.
    py::str all_of(py::handle conds) const;

    // Tests of columns of the main table, written against the table's own
    // name, whose values take no name of the statement's other values.
    KeyTests keys() const;

    // The test of the id column: "<table>.<id>=:id".
    KeyTest id_is(py::handle id) const;

    // The test of the id column against a list of ids that
    // primary_key_cond_list made (`conds`, bound by `params`): kept as it is
    // unless its values are bound otherwise or one of its names is taken,
    // when the ids are listed anew by the handle's in_clause.
    KeyTest id_in(py::handle conds, py::handle params) const;

    // True when every row of the main table that the key test `keys` matches
    // passes the row-level conditions, and always without them: each row the
    // keys match in the table alone is among those the guarded statement
    // finds. Rows are read as the database stores them (every column of the
    // reflected table named, so that columns `select *` leaves out, such as
    // MariaDB's INVISIBLE ones, are read too, and FLOAT columns, which
    // MariaDB sends rounded, read exactly) and compared by those values, never
    // by the database: a NULL or a collation would make two different rows
    // one (a NULL part of a primary key, 'ORG2' and 'org2' in a table without
    // one). Rows that read alike are alike to every condition on their
    // values; where k touched rows read alike, the guarded statement must
    // find k of them, and the joins must not multiply them (read the same
    // way without the row-level conditions, they are k rows too), else the
    // write is refused. Every read is the `query` of `reader` (a session or
    // the handle).
    bool every_row_passes(py::handle reader, const KeyTest& keys) const;

    // every_row_passes for a test of the id column alone. When the id column
    // is the table's whole primary key and each id is bound as a value of the
    // column's own kind (an int for an integer column, a text for a text
    // one), each names one row, which the guarded read has already found, so
    // nothing more is read.
    bool every_row_by_id_passes(py::handle reader, const KeyTest& keys) const;

    // The bind values of the statement: the block's, the row-level ones when
    // they apply, then each of `more` (mappings).
    py::dict params(std::initializer_list<py::handle> more) const;

  private:
    // <Q>.<id>, the id column of the main table.
    py::str id_column() const;

    // `cond`, written against the table's own name, written against Q.
    py::object requalified(py::handle cond) const;

    // "<stored values> from <the main table>" and "<stored values> from
    // <joins>": every column of the main table, as stored, each under a
    // label of its own, read from the table alone and through the guarded
    // statement's FROM clause.
    py::str stored_from_table() const;
    py::str stored_from_joins() const;
    // Makes the select lists of both, once.
    void list_stored_values() const;

    // The `rows` counted: a dict from the tuple of each row's values to the
    // number of rows with them; a null object when a value cannot be a key
    // of one (an unhashable one), which tells no row apart.
    static py::object counted(py::handle rows);

    // True when the main table's primary key is its id column alone and
    // every value of `ids` (a mapping of bind values) is of that column's
    // kind: an int (not a bool) for an integer column, a text for a text one.
    bool ids_name_one_row_each(py::handle ids) const;

    py::handle self_;
    py::object main_table_;  // the reflected main table
    py::object table_name_;  // its name
    py::object table_;       // the escaped name of the table itself
    py::object qualifier_;   // the escaped name the FROM item gives it
    py::object joins_;
    py::object conds_;
    py::object block_params_;
    py::object acl_params_;
    bool row_level_ = false;
    // The select lists of stored_from_table and stored_from_joins, made on
    // first use.
    mutable py::object stored_of_table_;
    mutable py::object stored_of_joins_;
};

}  // namespace tessaly::write
