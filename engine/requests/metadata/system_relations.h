// system_relations.h: the in-memory blocks of the system relations, built
// from the compiled-in tables at every attach and create and fitted to the
// database's structure version, and the lookups of the system trigger table.
#pragma once

// Record layout of a system relation's format (as of every stored format):
//   the null-flag area first: ((n + 32) / 8) bytes rounded down to a
//   multiple of 4 for n fields (4 bytes for up to 31 fields, 8 for 32 to 63);
//   then each field in field-id order at the running length rounded up by
//   META_align_offset (CHAR 1, VARCHAR 2, others their length but at most 4);
//   the record's length is where the last field ends.
// RDB$PAGES so has RDB$PAGE_NUMBER at 4, RDB$RELATION_ID at 8,
// RDB$PAGE_SEQUENCE at 12 and RDB$PAGE_TYPE at 16, length 18.

#include <cstdint>

#include "engine/requests/metadata/system_tables.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

// Builds (or rebuilds) the block of every system relation of the context's
// database: flagged system, named, flagged as having system triggers when
// the trigger table names it, its fields (names only) and format 0, which is
// also the current format.  Runs before the header page is read.
void SYSMETA_build_system_relations(EngineContext* context);

// Fits the blocks to the structure version of the database (ods_major,
// ods_minor): relations newer than it are removed, fields newer than it cut,
// and the formats laid out again.
void SYSMETA_fit_to_ods(EngineContext* context);

// The system trigger after previous (null: the first) whose relation is
// relation's, or null.
const SystemTrigger* SYSMETA_next_system_trigger(const RelationBlock* relation, const SystemTrigger* previous);

// The flags of the system trigger of that name; 0 for any other name.
uint16_t SYSMETA_system_trigger_flags(std::string_view name);

}  // namespace Kolvane
