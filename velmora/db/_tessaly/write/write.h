// Entity writes and relations: entity completion, sequence numbers, primary-key conditions, create,
// update, delete and many-to-many links.
#pragma once

#include "../frame/bodies.h"

namespace tessaly::write {

// completion.cpp
py::object normalize_create_entity(Args a);
py::object normalize_create_entity_list(Args a);
py::object normalize_update_entity(Args a);
py::object normalize_update_entity_list(Args a);

// sequence.cpp
py::object generate_seq(Args a);

// keys.cpp
py::object primary_key_cond(Args a);
py::object primary_key_cond_list(Args a);

// create.cpp
py::object create(Args a);
py::object create_many(Args a);

// update.cpp
py::object update(Args a);
py::object update_one(Args a);  // _update
py::object update_many(Args a);

// delete.cpp
py::object delete_(Args a);
py::object delete_one(Args a);  // _delete

// relation.cpp
py::object relation(Args a);
py::object relation_update(Args a);
py::object update_rel(Args a);  // _update_rel
py::object del_rel(Args a);     // _del_rel

// The bodies this folder registers (registry.cpp).
const BodyTable& bodies();

}  // namespace tessaly::write
