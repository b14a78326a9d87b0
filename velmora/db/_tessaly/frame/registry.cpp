// The operations of the module frame: the Tessaly object, its pass-throughs
// and cache, model descriptions and column lookups.
#include "registry.h"

#include "columns.h"
#include "model_info.h"
#include "service.h"

namespace tessaly::frame {

// Pairs each built operation of ModelInfo and Tessaly with its body; start-up merges this table
// with those of the other folders by "<class>.<operation>", so an entry whose class or name
// differs from its declaration stops the module from loading.
const BodyTable& bodies() {
    // Built on the first call and kept for the process; entry order does not matter, since bodies
    // are looked up by class and name.
    static const BodyTable table{
        {"ModelInfo", "__init__", model_info_init},
        {"ModelInfo", "main_table_name", model_info_main_table_name},
        {"ModelInfo", "table_name", model_info_table_name},
        {"ModelInfo", "db_table", model_info_db_table},
        {"Tessaly", "__init__", init},
        {"Tessaly", "escape", escape},
        {"Tessaly", "sql_page", sql_page},
        {"Tessaly", "sql_count", sql_count},
        {"Tessaly", "is_mssql", is_mssql},
        {"Tessaly", "in_clause", in_clause},
        {"Tessaly", "session", session},
        {"Tessaly", "clear_cache", clear_cache},
        {"Tessaly", "evict_cache", evict_cache},
        {"Tessaly", "_read_cache", read_cache},
        {"Tessaly", "_write_cache", write_cache},
        {"Tessaly", "model_info", model_info},
        {"Tessaly", "table_column", table_column},
        {"Tessaly", "guess_column_type", guess_column_type},
        {"Tessaly", "acl_prop", acl_prop},
    };
    return table;
}

}  // namespace tessaly::frame
