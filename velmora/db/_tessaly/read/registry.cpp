// The operations of reading, export and filter domains.
#include "read.h"

namespace tessaly::read {

const BodyTable& bodies() {
    static const BodyTable table{};
    return table;
}

}  // namespace tessaly::read
