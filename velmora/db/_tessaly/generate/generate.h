// Model generation: property rows generated from the columns of a model's tables or SQL source, and
// schema sync.
#pragma once

#include "../frame/bodies.h"

namespace tessaly::generate {

// The bodies this folder registers (registry.cpp).
const BodyTable& bodies();

}  // namespace tessaly::generate
