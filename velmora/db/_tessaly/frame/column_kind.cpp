/*
 * Classifies reflected columns by isinstance checks of their type against sqlalchemy.types
 * classes, which are looked up by name on every call. column_of finds a column, column_kind sorts
 * it into text, number or other, and holds_floats singles out floating types.
 */
#include "column_kind.h"

#include "../python/names.h"
#include "../python/objects.h"

namespace tessaly {
namespace {

// `column.type` is an instance of sqlalchemy.types.<name>.
bool type_is(py::handle column, py::handle name) {
    return is_instance(attr(column, TS_NAME(type)),
                       imported_attr(TS_STR("sqlalchemy.types"), name));
}

}  // namespace

py::object column_of(py::handle table, py::handle name) {
    if (!table || table.is_none()) return py::object();
    py::object column = get(attr(table, TS_NAME(c)), name);
    return column.is_none() ? py::object() : column;
}

ColumnKind column_kind(py::handle column) {
    // Text types are tested first, and NullType also counts as text.
    if (type_is(column, TS_NAME(String)) || type_is(column, TS_NAME(_Binary)) ||
        type_is(column, TS_NAME(NullType))) {
        return ColumnKind::text;
    }
    // SQLAlchemy's Float subclasses Numeric, so float columns land here too; holds_floats tells
    // them apart.
    if (type_is(column, TS_NAME(Integer)) || type_is(column, TS_NAME(Numeric))) {
        return ColumnKind::number;
    }
    return ColumnKind::other;
}

bool holds_floats(py::handle column) {
    return type_is(column, TS_NAME(Float));
}

}  // namespace tessaly
