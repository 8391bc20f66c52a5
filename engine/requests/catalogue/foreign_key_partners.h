// foreign_key_partners.h: the foreign-key pairings of a relation read from
// the system catalogue (RDB$INDICES with RDB$RELATION_CONSTRAINTS) into its
// relation block, and the names of indices and constraints that reports of
// failed index operations carry; installed into the index level.
#pragma once

// Pairings, ids counted from 0 (the catalogue's RDB$INDEX_ID - 1):
//   referenced_keys  every index of the relation that a "FOREIGN KEY"
//                    constraint uses, with the unique index its
//                    RDB$FOREIGN_KEY names (relation and id)
//   referring_keys   every unique index of the relation (RDB$UNIQUE_FLAG 1)
//                    with each index of any relation whose RDB$FOREIGN_KEY
//                    names it
// A row whose relation the metadata cache does not find is skipped.  The
// relations at the other end are loaded (definition and formats), since a
// check reads their records.  A relation is read again when it carries
// REL_partners_stale, which META_mark_partners_stale sets on all of them
// when indices change.

#include <string>
#include <string_view>

#include "engine/requests/blr/blr_parser.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

// Reads both pairing lists of relation and clears REL_partners_stale.
void META_load_key_partners(EngineContext* context, RelationBlock* relation);

// The lists read again first when stale; then, for a foreign-key index,
// its partner (by index_name when given, else from the relation's list)
// goes into the description's partner fields; for a primary or unique
// index, whether a foreign key refers to it.  -> whether a partner is known.
bool META_find_key_partners(EngineContext* context, RelationBlock* relation, IndexDescription* description,
                            const char* index_name);

// Flags every relation block of the database REL_partners_stale.
void META_mark_partners_stale(EngineContext* context);

// The RDB$RELATION_CONSTRAINTS row that uses the index -> its name
// (trailing blanks cut), empty when none.
std::string META_constraint_of_index(EngineContext* context, std::string_view index_name);

// Notes in the compiler scratch, for every foreign-key index of relation
// whose partner is known, the REFERENCES privilege on the referenced table
// (with the view the relation is changed through) and on each column of
// the referenced index.  A partner index whose description cannot be read
// is bugcheck 173.
void IDXM_note_references_access(EngineContext* context, ParseScratch* scratch, RelationBlock* view,
                                 RelationBlock* relation);

// Installs the loader and the name lookups into the index level
// (IDXM_install_key_catalogue) and IDXM_note_references_access into the
// compiler (CMP_set_references_access) for the whole process; uninstall
// removes them.
void META_install_key_partners();
void META_uninstall_key_partners();

}  // namespace Kolvane
