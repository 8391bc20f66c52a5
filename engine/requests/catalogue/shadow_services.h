// shadow_services.h: the RDB$FILES rows of a database's shadows: read at
// attach into the in-memory shadow set, erased when a shadow is dropped,
// given new file flags, and promoted when a shadow becomes the database;
// installed into the shadow level.
#pragma once

// A shadow's files are the RDB$FILES rows of its RDB$SHADOW_NUMBER (never
// null or 0 for a shadow; 0 holds the database's own continuation files),
// RDB$FILE_SEQUENCE 0 the first file.  RDB$FILE_FLAGS are the definition
// flags of shadow_set.h (kShadowFile*).  Every request here is compiled for
// its one use and runs in the database's system transaction.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// Opens every shadow whose first file is flagged active and not inactive
// (SHADOW_open_at_attach, quiet when start_flags is not 0).  An in-memory
// shadow that a row names (and that is neither deleted nor unavailable)
// stays, losing SHADOW_CONDITIONAL unless the row is conditional; every
// other one is flagged SHADOW_DELETE; then SHADOW_drop_unavailable runs.
void META_load_shadows(EngineContext* context, uint16_t start_flags);

// Erases the shadow's rows and flags its in-memory shadows SHADOW_DELETE;
// unless a change of the shadow set is under way, the header's shadow
// count is counted up so that other processes reload their shadows.
void META_erase_shadow_rows(EngineContext* context, uint16_t number);

// Sets RDB$FILE_FLAGS of every row of the shadow.
void META_store_shadow_file_flags(EngineContext* context, uint16_t number, uint16_t file_flags);

// The database now runs on a shadow's files: the rows of shadow 0 are
// erased; the row of the shadow file that is now the database's file is
// erased and the other rows of that shadow become shadow 0's.
void META_promote_shadow_files(EngineContext* context);

// Installs the services into the shadow level (SHADOW_install_catalogue)
// for the whole process; uninstall removes them.
void META_install_shadow_services();
void META_uninstall_shadow_services();

}  // namespace Kolvane
