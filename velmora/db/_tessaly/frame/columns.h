// Column lookup, column type words and the properties hidden from a user.
#pragma once

#include "../python/function.h"

namespace tessaly::frame {

// Tessaly.table_column(table_column): (reflected table, column name) or (None, None).
py::object table_column(Args a);

// Tessaly.guess_column_type(c), static: one of the type words.
py::object guess_column_type(Args a);

// Tessaly.acl_prop(uid, model, session=None): names of the hidden properties.
py::object acl_prop(Args a);

}  // namespace tessaly::frame
