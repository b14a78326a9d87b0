// The family of database that a handle's statements run on, where the
// statements must follow its rules (how it compares texts with numbers, how
// it sends floats).
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

// True when the handle `db` runs its statements on MariaDB or MySQL: its
// `dialect_name`, else the name of its SQLAlchemy engine's dialect, says
// "mysql" or "mariadb". False when it tells neither.
bool runs_on_mysql(py::handle db);

}  // namespace tessaly
