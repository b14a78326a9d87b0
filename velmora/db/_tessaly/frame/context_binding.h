// Values of the request context (the user's id and organisation, the values
// of context variables) as the statements of the handle bind them.
//
// MariaDB and MySQL compare a text with a number as numbers: a text column
// holding "org1" or "5-north" reads as 0 or 5 there, so a bound 0, 0.0, False
// or Decimal(0) would equal every text that does not start with a digit. On
// these databases a number from the context is bound as its exact decimal
// text instead: compared with a text column it is compared as text, and
// compared with a numeric column the server reads it into the column's type,
// exactly, integers beyond 2**53 and DECIMAL values included. Lists, tuples
// and sets (the driver's IN lists), and their subclasses, are bound item by
// item the same way, as the base container.
//
// The driver there writes a value of a type it does not know through the
// value's own str(), and knows types by their exact type: a subclass of str,
// of a number, of bytes, of a date or time, or of uuid.UUID could say there
// whatever it likes. So no value reaches the driver in its own type unless
// that type is one the driver binds: a subclass is bound as the plain value
// of its base type that it holds (a number by its numeric value, a text by
// the characters it holds, a date or time by its fields, a uuid.UUID as the
// text of the plain uuid, as the driver writes a plain one), a memoryview as
// its bytes, and a value of any other type (a mapping, a module, an object
// of the host's own) is refused with a TypeError, as SQLite refuses it. On
// every other database a value is bound as it is.
//
// A NaN or an infinity (float or Decimal) is bound as None on every
// database: no column holds one, and it matches nothing.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

class ContextBinding {
  public:
    // The binding of the statements that run through the handle `db`; its
    // dialect is asked the first time a value could depend on it.
    explicit ContextBinding(py::handle db) : db_(db) {}

    // `value` in the form it is bound in.
    py::object operator()(py::handle value);

    // Every value of the dict `params` replaced by the form it is bound in.
    void apply(py::handle params);

    // True where numbers are bound as text: on MariaDB and MySQL.
    bool numbers_as_text();

  private:
    py::handle db_;
    int numbers_as_text_ = -1;  // not yet asked
};

}  // namespace tessaly
