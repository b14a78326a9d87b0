// ModelInfo: the description of one model as one user sees it.
#pragma once

#include "../python/function.h"

namespace tessaly::frame {

py::object model_info_init(Args a);
py::object model_info_main_table_name(Args a);
py::object model_info_table_name(Args a);
py::object model_info_db_table(Args a);

// Tessaly.model_info(entity, user=None, session=None)
py::object model_info(Args a);

}  // namespace tessaly::frame
