// catalogue_population.h: the rows a new database's catalogue starts with,
// written from the compiled-in system tables when the database is created.
#pragma once

// SYSMETA_populate_catalog runs once, from the create entry point, in the
// system transaction, after the header page and the system relation blocks
// exist (SYSMETA_build_system_relations, SYSMETA_fit_to_ods).  In order:
//   1. the owner and character set names upper-cased (a to z only) and
//      checked to fit a name column (31 characters) before anything is
//      written;
//   2. the first pointer page and index root page of every system relation
//      that has none yet;
//   3. per system relation, its RDB$RELATION_FIELDS rows, then its
//      RDB$RELATIONS row (owner null without an owner name);
//   4. the RDB$FIELDS rows of the domains (defaults as blobs of their BLR);
//   5. the RDB$DATABASE row (character set given, else "NONE");
//   6. per system index: its RDB$INDEX_SEGMENTS rows, the index built over
//      its relation, its RDB$INDICES row (RDB$INDEX_ID = the slot + 1);
//   7. the RDB$TYPES rows, each distinct row once (the type table lists
//      some character-set aliases twice);
//   8. RDB$CHARACTER_SETS, then RDB$COLLATIONS (each set's own collation,
//      the named ones, the code pages' numbered ones: 117);
//   9. RDB$GENERATORS, whose ids the pre-store trigger of RDB$GENERATORS
//      gives;
//  10. RDB$TRIGGERS with each trigger's BLR as a blob, 11. their
//      RDB$TRIGGER_MESSAGES;
//  12. the security of RDB$ROLES: six RDB$USER_PRIVILEGES rows, the
//      security classes "SQL$RDB$ROLES" and "SQL$DEFAULT<n>" (n the next
//      value of generator SQL$DEFAULT) with the owner's access list, and
//      the relation's RDB$DEFAULT_CLASS.
// Each relation's rows go through a store request compiled for this use
// and freed after its last row.
//
// Failure: any error (a name too long, a duplicate in a unique index, a
// storage error) is thrown as status_exception with the thread's status
// vector filled; the create must fail with it.  The rows written before
// the error are in the system transaction of a database that is not
// handed out.
//
// Not done here: the deferred work the catalogue's triggers would queue
// per relation and its run at the end belong to the entry layer above;
// the create entry point runs them after this call.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// owner: the creating user's name (empty: none); charset: the database's
// default character set name (empty: none, stored as "NONE").
void SYSMETA_populate_catalog(EngineContext* context, std::string_view owner, std::string_view charset);

// The access list given to RDB$ROLES' security classes for owner (already
// upper-cased): the owner as a person with privileges 6, 1, 3, 5 and 4,
// everyone with privilege 4.
std::vector<uint8_t> SYSMETA_roles_access_list(std::string_view owner);

}  // namespace Kolvane
