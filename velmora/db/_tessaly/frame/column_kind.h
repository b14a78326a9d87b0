// What a column of a reflected table holds, as its SQLAlchemy type tells: how
// a statement compares a value with it, and whether the database sends its
// values exactly.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

enum class ColumnKind {
    // Texts and byte strings (String, VARBINARY, BLOB and the other binary
    // types), and the types SQLAlchemy does not know (MariaDB's UUID and
    // INET6): a value is compared with them as a text, never as a number.
    text,
    // Integer and Numeric (DECIMAL, FLOAT, DOUBLE among them).
    number,
    // Dates, times and every other type.
    other,
};

// The column `name` of the reflected table `table`; a null object when
// `table` is a null handle or None, or has no such column.
py::object column_of(py::handle table, py::handle name);

ColumnKind column_kind(py::handle column);

// True for a floating-point column (SQLAlchemy's Float: FLOAT, DOUBLE, REAL).
bool holds_floats(py::handle column);

}  // namespace tessaly
