// Reading, export and filter domains: search and paging, read one, export and the value
// dictionaries of list filters.
#pragma once

#include "../frame/bodies.h"

namespace tessaly::read {

// The bodies this folder registers (registry.cpp).
const BodyTable& bodies();

}  // namespace tessaly::read
