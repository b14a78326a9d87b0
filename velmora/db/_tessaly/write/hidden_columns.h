// What the replies of the record writes leave out of a record: the
// properties hidden from the acting user.
#pragma once

#include "../python/objects.h"

namespace tessaly::write {

// Removes from `row`, a record in the reply of a write on `model`, the keys of
// the properties that `info` (the user's description) leaves out of the
// model's whole description, and the columns that those of them which belong
// to the main table map to; a key that is the main-table column of a property
// the user sees stays. A reply that is not a mapping is left as it is.
void drop_hidden(py::handle self, py::handle model, py::handle info, py::handle row);

}  // namespace tessaly::write
