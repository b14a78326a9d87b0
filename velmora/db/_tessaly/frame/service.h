// The Tessaly object: construction, pass-throughs to the database handle and
// the metadata cache.
#pragma once

#include "../python/function.h"

namespace tessaly::frame {

py::object init(Args a);
py::object escape(Args a);
py::object sql_page(Args a);
py::object sql_count(Args a);
py::object is_mssql(Args a);
py::object in_clause(Args a);
py::object session(Args a);
py::object clear_cache(Args a);
py::object evict_cache(Args a);
py::object read_cache(Args a);
py::object write_cache(Args a);

}  // namespace tessaly::frame
