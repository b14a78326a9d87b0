// The operations of query compilation.
#include "query.h"

namespace tessaly::query {

// Maps each class and method name to the native function that is its body, an empty class name
// marking a module-level function; built once on the first call, the same table serves every later
// call.
const BodyTable& bodies() {
    static const BodyTable table{
        {"SqlBlock", "__init__", sql_block_init},
        {"SqlBlock", "sorted_join_tables", sorted_join_tables},
        {"SqlResult", "__init__", sql_result_init},
        {"SqlResult", "to_sql", to_sql},
        {"", "trim_get", trim_get},
        {"Tessaly", "add_cond", add_cond},
        {"Tessaly", "parse_where_cond", parse_where_cond},
        {"Tessaly", "parse_join_cond", parse_join_cond},
        {"Tessaly", "parse_orderby", parse_orderby},
        {"Tessaly", "build_sql_blocks", build_sql_blocks},
        {"Tessaly", "build_sql", build_sql},
    };
    return table;
}

}  // namespace tessaly::query
