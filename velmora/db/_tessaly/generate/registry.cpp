// The operations of model generation.
#include "generate.h"

namespace tessaly::generate {

// Built once, on the first call. Each entry ties an attribute name of the Tessaly class to its C++
// body, with `_generate_columns` going to generate_columns_in.
const BodyTable& bodies() {
    static const BodyTable table{
        {"Tessaly", "beautify_display_name", beautify_display_name},
        {"Tessaly", "generate_table_columns", generate_table_columns},
        {"Tessaly", "generate_columns", generate_columns},
        {"Tessaly", "_generate_columns", generate_columns_in},
        {"Tessaly", "sync_model", sync_model},
    };
    return table;
}

}  // namespace tessaly::generate
