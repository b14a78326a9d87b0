// Reading, export and filter domains: search and paging, read one, export and the value
// dictionaries of list filters.
#pragma once

#include "../frame/bodies.h"

namespace tessaly::read {

// search.cpp
py::object search_one(Args a);
py::object search(Args a);
py::object search_all(Args a);
py::object limit(Args a);

// read_one.cpp
py::object query_one(Args a);

// export.cpp
py::object export_rows(Args a);

// domains.cpp
py::object find_dict_domains(Args a);
py::object find_link_domains(Args a);

// The bodies this folder registers (registry.cpp).
const BodyTable& bodies();

}  // namespace tessaly::read
