#include "dialect.h"

#include "../python/names.h"
#include "../python/objects.h"

namespace tessaly {
namespace {

py::object text_or_null(py::object name) {
    return name && PyUnicode_Check(name.ptr()) ? name : py::object();
}

// The handle's `dialect_name`, else the name of its SQLAlchemy engine's
// dialect; a null object when it tells neither.
py::object dialect_name(py::handle db) {
    py::object name = text_or_null(optional_attr(db, TS_NAME(dialect_name)));
    if (name) return name;
    py::object engine = optional_attr(db, TS_NAME(engine));
    py::object dialect = engine ? optional_attr(engine, TS_NAME(dialect)) : py::object();
    return dialect ? text_or_null(optional_attr(dialect, TS_NAME(name))) : py::object();
}

}  // namespace

bool runs_on_mysql(py::handle db) {
    py::object name = dialect_name(db);
    return name && (equal(name, TS_STR("mysql")) || equal(name, TS_STR("mariadb")));
}

}  // namespace tessaly
