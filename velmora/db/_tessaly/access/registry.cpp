// The operations of access control.
#include "access.h"

namespace tessaly::access {

// Built once, on the first call, as a function-local static. acl_func reaches the two underscored
// entries through self under exactly these names.
const BodyTable& bodies() {
    static const BodyTable table{
        {"PermCheckResult", "__init__", perm_check_result_init},
        {"Tessaly", "acl_data", acl_data},
        {"Tessaly", "acl_model", acl_model},
        {"Tessaly", "_acl_func_cond", acl_func_cond},
        {"Tessaly", "_acl_func_result", acl_func_result},
        {"Tessaly", "acl_func", acl_func},
        {"Tessaly", "normalize_sql", normalize_sql},
        {"Tessaly", "build_acl_cond_sql", build_acl_cond_sql},
        {"Tessaly", "check_perm", check_perm},
        {"Tessaly", "check_perm_ext", check_perm_ext},
    };
    return table;
}

}  // namespace tessaly::access
