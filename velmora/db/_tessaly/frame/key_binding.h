// Values of a request's keys (record ids, primary-key values, the values of
// link rows) as the statements bind them where they are compared with a
// column of a table.
//
// MariaDB and MySQL compare a text column with a number as numbers: the id 0
// would find "c0ffee" and "x1", which read as 0, and the id 7 would find
// "7abc". SQLite compares the number with a text column as the text it
// writes for it. On those databases a number that meets a text column is
// bound as that text, so that it finds what SQLite finds: an integer (a bool
// too) as its digits, a float as SQLite writes it (15 significant digits,
// always with a point or an exponent: 7.0 as "7.0"), a Decimal, which SQLite
// does not bind, as its exact text. A NaN or an infinity, which no key
// holds, is bound as None on every database and finds nothing. Every other
// value, and every value compared with a column of another type, is bound as
// it is: an integer key stays an integer.
#pragma once

#include "../python/values.h"
#include "context_binding.h"

namespace tessaly {

class KeyBinding {
  public:
    // The binding of the statements that run through the handle `db`.
    explicit KeyBinding(py::handle db) : context_(db) {}

    // True when the column `name` of the reflected table `table` holds text,
    // so that a value compared with it is bound as as_text gives it; false
    // when `table` is a null handle or None, or has no such column.
    bool holds_text(py::handle table, py::handle name);

    // `value` as it is bound where it is compared with a text column.
    py::object as_text(py::handle value);

    // `value` as it is bound where it is compared with the column `name` of
    // the reflected table `table`.
    py::object operator()(py::handle table, py::handle name, py::handle value) {
        return holds_text(table, name) ? as_text(value) : borrow(value);
    }

  private:
    ContextBinding context_;
};

}  // namespace tessaly
