// Entity writes and relations: entity completion, sequence numbers, primary-key conditions, create,
// update, delete and many-to-many links.
#pragma once

#include "../frame/bodies.h"

namespace tessaly::write {

// The bodies this folder registers (registry.cpp).
const BodyTable& bodies();

}  // namespace tessaly::write
