// ModelInfo: the description of one model as one user sees it.
#pragma once

#include "../python/function.h"

namespace tessaly::frame {

py::object model_info_init(Args a);
py::object model_info_main_table_name(Args a);
py::object model_info_table_name(Args a);
py::object model_info_db_table(Args a);

// The description of `entity` for `user` read from the system tables now,
// through `session`, without the cache; None when there is no such model.
py::object describe_model(py::handle self, py::handle entity, py::handle user, py::handle session);

// Tessaly.model_info(entity, user=None, session=None): describe_model behind the cache.
py::object model_info(Args a);

}  // namespace tessaly::frame
