// The operations of entity writes and relations.
#include "write.h"

namespace tessaly::write {

// The table is built once on first call and kept for the program's life; each entry binds a method
// name of the Tessaly class to its body. delete_ reaches delete_one only through the object's
// _delete attribute, so both entries must stay listed.
const BodyTable& bodies() {
    static const BodyTable table{
        {"Tessaly", "normalize_create_entity", normalize_create_entity},
        {"Tessaly", "normalize_create_entity_list", normalize_create_entity_list},
        {"Tessaly", "normalize_update_entity", normalize_update_entity},
        {"Tessaly", "normalize_update_entity_list", normalize_update_entity_list},
        {"Tessaly", "generate_seq", generate_seq},
        {"Tessaly", "primary_key_cond", primary_key_cond},
        {"Tessaly", "primary_key_cond_list", primary_key_cond_list},
        {"Tessaly", "create", create},
        {"Tessaly", "create_many", create_many},
        {"Tessaly", "update", update},
        {"Tessaly", "_update", update_one},
        {"Tessaly", "update_many", update_many},
        {"Tessaly", "delete", delete_},
        {"Tessaly", "_delete", delete_one},
        {"Tessaly", "relation", relation},
        {"Tessaly", "relation_update", relation_update},
        {"Tessaly", "_update_rel", update_rel},
        {"Tessaly", "_del_rel", del_rel},
    };
    return table;
}

}  // namespace tessaly::write
