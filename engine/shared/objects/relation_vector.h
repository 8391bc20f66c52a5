// relation_vector.h: the database's vector of relation blocks, indexed by
// relation id: the one routine that finds a relation's block or makes it,
// shared by the storage layer (page lists, pointer pages) and the metadata
// cache, which each add what they know of the relation.
#pragma once

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

// The pool the database's lasting blocks come from: its permanent pool, or
// the process-wide pool before the database has one.
BlockPool* REL_permanent_pool(DatabaseRecord* database);

// The block of relation id, made (empty but for its id) in the permanent
// pool when there is none; the vector grows as needed.
RelationBlock* REL_relation_slot(DatabaseRecord* database, uint16_t id);

}  // namespace Kolvane
