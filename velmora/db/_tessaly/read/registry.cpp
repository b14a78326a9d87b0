// The operations of reading, export and filter domains.
#include "read.h"

namespace tessaly::read {

// Returns the operations this folder registers under "Tessaly", each name paired with its
// function; "_limit" maps to limit and "export" to export_rows.
const BodyTable& bodies() {
    // A function-local static, built on the first call; every later call returns that same table
    // by reference.
    static const BodyTable table{
        {"Tessaly", "search_one", search_one},
        {"Tessaly", "search_all", search_all},
        {"Tessaly", "_limit", limit},
        {"Tessaly", "search", search},
        {"Tessaly", "export", export_rows},
        {"Tessaly", "query_one", query_one},
        {"Tessaly", "find_dict_domains", find_dict_domains},
        {"Tessaly", "find_link_domains", find_link_domains},
    };
    return table;
}

}  // namespace tessaly::read
