// Tests of the columns of a table against the values of a request (record
// ids, primary-key values, link rows), with their bind values.
//
// Each value is bound in the form its column compares it in (KeyBinding: a
// number on a text column as its text, a text on a numeric column as the
// number it spells out, where the database would compare them otherwise than
// SQLite), under the column's own name, unless that name is no plain
// word or is taken by another value of the statement, such as a context
// variable (`$user.id` is bound as `user_id`): then it gets a free name.
// A request's values and a statement's context variables never compete for
// one name.
#pragma once

#include "../frame/key_binding.h"
#include "../python/objects.h"
#include "../query/readers.h"

namespace tessaly::write {

struct KeyTest {
    py::object conds;   // the condition texts
    py::object params;  // their bind values, by name

    // The conditions joined with " and ".
    py::str all() const { return join(TS_STR(" and "), conds); }
};

class KeyTests {
  public:
    // Tests of the columns of the reflected `table`, each column qualified by
    // the text `qualifier` when one is given.
    KeyTests(py::handle self, py::handle table, py::handle qualifier = py::handle());

    // Leaves the names of the mapping `params` to the statement's other values.
    void avoid(py::handle params);

    // "<column>=:<name>" for each of `keys`, the names of columns of the
    // table, with the value of `row` under that key; with `null_is_null`,
    // "<column> is null" for a None value, which "=" never matches.
    KeyTest equal(py::handle row, py::handle keys, bool null_is_null);

    // "<column> in <list>" for the `values` (a list), the list made by the
    // handle's in_clause under the base name `base`, or under another when
    // one of the names it gives is taken.
    KeyTest in(py::handle column, py::handle base, py::handle values);

    // True when a test of `column` bound by `params` (a mapping) must be made
    // anew: a value of `params` is bound otherwise where it meets the column,
    // or a name of `params` is taken.
    bool rebinds(py::handle column, py::handle params);

  private:
    py::object qualified(py::handle column);
    // The name `n` for `wanted`: `wanted` itself (or "key" when that is no
    // plain word), then with "_1", "_2", ... appended.
    py::object candidate(py::handle wanted, long n) const;
    // True when a name of the mapping `params` is taken.
    bool takes_a_name(py::handle params) const;
    // The first of the names for `wanted` that neither the statement's other
    // values nor the names `assigned` (a mapping) take.
    py::object free_name(py::handle wanted, py::handle assigned) const;

    py::handle self_;
    py::object table_;
    py::object qualifier_;
    query::Escape escape_;
    KeyBinding binding_;
    py::object taken_;  // a set of names
};

}  // namespace tessaly::write
