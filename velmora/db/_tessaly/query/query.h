// Query compilation: the records SqlBlock and SqlResult, the request's
// conditions and order, the SQL block of a model and the assembly of one
// SELECT statement with its bind parameters.
#pragma once

#include "../frame/bodies.h"

namespace tessaly::query {

// records.cpp
py::object sql_block_init(Args a);
py::object sorted_join_tables(Args a);
py::object sql_result_init(Args a);
py::object to_sql(Args a);
py::object trim_get(Args a);

// conditions.cpp
py::object add_cond(Args a);
py::object parse_where_cond(Args a);
py::object parse_join_cond(Args a);
py::object parse_orderby(Args a);

// block.cpp (with lookup.cpp)
py::object build_sql_blocks(Args a);

// statement.cpp
py::object build_sql(Args a);

// The most bind values one statement may carry, the same figure as for one IN
// list of a request: beyond it a statement is refused before it is run.
constexpr Py_ssize_t kMaxBindValues = 10000;

// The longest free-text search value `key`, in characters of its text form:
// even in 4-byte UTF-8 its like pattern ("%", 40,000 bytes, "%") stays below
// SQLite's limit of 50,000 bytes, and its two bind values far below a MariaDB
// packet.
constexpr Py_ssize_t kMaxSearchKeyLength = 10000;

// ValueError when the mapping of a statement's bind values holds more than
// kMaxBindValues.
void check_bind_count(py::handle params);

// ({"message": model_name + "无任何模型属性列可查询"}, 404) when `columns`, the
// select list of a statement about to be run, is empty (every property
// hidden, unknown or not selected): such a statement is no valid SQL. A null
// object otherwise.
py::object nothing_to_select(py::handle model_name, py::handle columns);

// trim_get(d, key) for callers inside the module.
py::object trimmed_setting(py::handle d, py::handle key);

// The bodies this folder registers (registry.cpp).
const BodyTable& bodies();

}  // namespace tessaly::query
