// The operations of entity writes and relations.
#include "write.h"

namespace tessaly::write {

const BodyTable& bodies() {
    static const BodyTable table{};
    return table;
}

}  // namespace tessaly::write
