// Model generation: property rows generated from the columns of a model's tables or SQL source, and
// schema sync.
#pragma once

#include "../frame/bodies.h"

namespace tessaly::generate {

// Tessaly.beautify_display_name(name), static: "user_name" -> "UserName".
py::object beautify_display_name(Args a);

// Tessaly.generate_table_columns(s, model, t, columns=None, alias=None, is_main=True, info=None):
// the model's property rows of one table brought in line with its columns, in session `s`.
py::object generate_table_columns(Args a);

// Tessaly.generate_columns(model, info, session=None) and _generate_columns(model, info, s):
// the main table and every join table of the model, in one session.
py::object generate_columns(Args a);
py::object generate_columns_in(Args a);

// Tessaly.sync_model(model, session=None): the schema re-read, then the model's properties
// regenerated.
py::object sync_model(Args a);

// The bodies this folder registers (registry.cpp).
const BodyTable& bodies();

}  // namespace tessaly::generate
