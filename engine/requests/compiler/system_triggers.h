// system_triggers.h: the system triggers of a system relation compiled from
// the compiled-in trigger table into the relation's six trigger lists when a
// request first names the relation.
#pragma once

// A system relation is built with REL_system_triggers when the trigger table
// names it.  The first parse that finds it through the metadata cache's
// resolver runs META_load_system_triggers: the flag is cleared, the six
// lists are released, and, unless the database is read-only, each trigger of
// the table for the relation (types 1 to 6) is parsed bound to it (context 0
// the old record, 1 the new one) and built at once, flagged as a system
// request (and as running without access checks when its table flags carry
// 2), and appended to the list of its type as a system trigger.
// REL_loading_system_triggers is set meanwhile.
//
// A trigger that fails to compile leaves the relation as it was before the
// load (lists empty, REL_system_triggers set again, so the next request
// tries again) and the error propagates, followed by the trigger's name.
//
// The loader is installed with the catalogue requests
// (META_install_catalogue_requests, which engine start-up calls); a caller
// that installs the catalogue another way installs it itself.

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

void META_load_system_triggers(EngineContext* context, RelationBlock* relation);

// Installs (or removes) META_load_system_triggers as the metadata cache's
// system trigger loader, for the whole process.
void META_install_system_triggers();
void META_uninstall_system_triggers();

}  // namespace Kolvane
