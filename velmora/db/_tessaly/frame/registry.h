// The bodies that the module frame registers (see bodies.h).
#pragma once

#include "bodies.h"

namespace tessaly::frame {

const BodyTable& bodies();

}  // namespace tessaly::frame
