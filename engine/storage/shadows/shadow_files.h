// shadow_files.h: the files of shadows: making a shadow, creating its first
// file and adding continuation files, opening the defined shadows at
// attach and bringing them up to date, a shadow made into the database,
// and the removal of a dropped shadow's files after its commit.
#pragma once

// Callers and order:
//   - attach: SHADOW_attach (the catalogue's load calls
//     SHADOW_open_at_attach for every defined shadow);
//   - a shadow defined: SHADOW_create for its first file, then
//     SHADOW_add_continuation for each further file, then (unless it is
//     conditional) SHADOW_copy_pages, which makes it complete;
//   - a shadow dropped: once the dropping transaction has committed,
//     SHADOW_remove_dropped removes the files of that shadow and of no
//     other.
// Names of shadow files are kept in header clumps, at most 255 bytes; a
// longer name is refused, never cut (a cut name names another file).

#include <cstdint>
#include <string>
#include <vector>

#include "engine/shared/objects/engine_records.h"
#include "engine/storage/shadows/shadow_set.h"

namespace Kolvane {

// Lists the in-memory shadow for chain (see SHADOW_link) and installs the
// shadow routines of the page cache.
ShadowBlock* SHADOW_make(EngineContext* context, DatabaseFile* chain, uint16_t number, uint16_t definition);

// Creates the shadow's first file (never over an existing file; write-
// through when forced writes are on), makes the shadow and writes its
// header.  A failure leaves no shadow and no file behind.
ShadowBlock* SHADOW_create(EngineContext* context, const char* name, uint16_t number, uint16_t definition);

// Adds file `name` to usable shadow `number`, holding logical pages from
// first_page on.  -> its sequence; 0 when there is no such shadow or a
// header could not be written.
uint16_t SHADOW_add_continuation(EngineContext* context, const char* name, uint32_t first_page, uint16_t number);

// Opens one defined shadow at attach (definition: RDB$FILE_FLAGS).  A
// shadow that cannot be used (missing, foreign, or outside the
// DatabaseAccess rule, which leaves it unopened) is dropped and logged; a
// manual one fails the attach with `shadow_missing` instead, unless quiet.  A shadow named like
// the database's own file: `shadow_accessed`.
void SHADOW_open_at_attach(EngineContext* context, const char* name, uint16_t number, uint16_t definition,
                           bool quiet);

// The first file of one defined shadow, as the catalogue lists it.
struct ShadowFileRow {
    std::string name;
    uint16_t number = 0;
    uint16_t flags = 0;  // RDB$FILE_FLAGS
};

// Brings the shadow set in line with the defined shadows: opens every
// active one (SHADOW_open_at_attach, quiet when start_flags is not 0),
// keeps the shadows the rows name (a non-conditional row makes its shadow
// non-conditional), marks every other shadow deleted and drops what is
// unavailable.
void SHADOW_load_defined(EngineContext* context, const std::vector<ShadowFileRow>& rows, uint16_t start_flags);

// At attach: takes the shadow lock, activates the database when it is a
// shadow made into one, loads the defined shadows and copies the pages
// listed (null: none) into them.
void SHADOW_attach(EngineContext* context, bool activate, uint16_t start_flags, const std::vector<int32_t>* pages);

// Writes the listed pages (null: none) to every shadow; a failed write
// raises.  Then writes every dirty buffer.
void PCACHE_update_shadows(EngineContext* context, const std::vector<int32_t>* pages);

// The database being opened is a shadow made into the database: its
// catalogue rows are promoted and its header loses HDR_ACTIVE_SHADOW.
void SHADOW_activate(EngineContext* context);

// After the commit that dropped shadow `number`: deletes its in-memory
// shadows and removes their files.  A file the database or another shadow
// uses is never removed.  -> the files removed.
int SHADOW_remove_dropped(EngineContext* context, uint16_t number);

}  // namespace Kolvane
