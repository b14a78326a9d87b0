// Values of a request's keys (record ids, primary-key values, the values of
// link rows) as the statements bind them where they are compared with a
// column of a table.
//
// MariaDB and MySQL compare a text or binary column with a number as
// numbers, and a numeric column with a text as the number the text begins
// with: the id 0 would find "c0ffee" and "x1", which read as 0, the id 7
// would find "7abc", and the id "1abc" would find the record 1. SQLite
// compares a number with a text column as the text it writes for the number,
// and a text with a numeric column as the number it reads in the whole text,
// if any. On those databases a key is bound so that it finds what SQLite
// finds:
//   - a number meeting a column that holds text (ColumnKind::text) is bound
//     as the text SQLite writes for it: an integer (a bool too) as its
//     digits, a float with 15 significant digits and always a point or an
//     exponent (7.0 as "7.0"), a Decimal, which SQLite does not bind, as its
//     exact text;
//   - a value meeting a numeric column is bound as the number SQLite reads
//     in it: a text as the integer or float it spells out, whitespace around
//     it allowed, and as None when it spells out none ("1abc", "0x10", "");
//     a byte string, which SQLite never takes for a number, as None; a
//     number of a subclass as the plain number it holds.
// A NaN or an infinity, which no key holds, is bound as None on every
// database and finds nothing. Every other value, and every value compared
// with a column of another kind, is bound as it is: an integer key on an
// integer column stays the integer it is.
#pragma once

#include "../python/values.h"
#include "column_kind.h"
#include "context_binding.h"

namespace tessaly {

class KeyBinding {
  public:
    // The binding of the statements that run through the handle `db`.
    explicit KeyBinding(py::handle db) : context_(db) {}

    // How values compared with a column are bound.
    enum class Form { as_given, as_text, as_number };

    // The form of the values compared with the column `name` of the reflected
    // table `table`: as they are when `table` is a null handle or None, or
    // has no such column.
    Form form(py::handle table, py::handle name);

    // `value` as it is bound in the form `form`.
    py::object operator()(Form form, py::handle value);

    // `value` as it is bound where it is compared with the column `name` of
    // the reflected table `table`.
    py::object operator()(py::handle table, py::handle name, py::handle value) {
        return (*this)(form(table, name), value);
    }

  private:
    py::object as_text(py::handle value);
    py::object as_number(py::handle value);

    ContextBinding context_;
};

}  // namespace tessaly
