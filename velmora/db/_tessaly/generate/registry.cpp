// The operations of model generation.
#include "generate.h"

namespace tessaly::generate {

const BodyTable& bodies() {
    static const BodyTable table{};
    return table;
}

}  // namespace tessaly::generate
