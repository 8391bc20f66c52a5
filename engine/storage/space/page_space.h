// page_space.h: allocating and freeing pages through the space-map pages,
// the constants that follow from the page size, the clumps of the header
// and log pages while the database is open, and continuation files.
#pragma once

// Space maps (SpaceMapPage, initial_pages.h).  A map covers P = (page size -
// 20) * 8 pages.  Map 0 is page 1 and covers pages 0 .. P - 1; map k >= 1 is
// page k * P - 1 (the last page covered by map k - 1) and covers k * P ..
// (k + 1) * P - 1.  Map k is formatted (every bit free) when map k - 1
// hands out its last bit.  A map's lowest_free is kept so that no free bit
// lies below it; the database's lowest map (PageSpaceControl::lowest_map) is
// kept so that no map below it has a free bit: both hints mean only
// "nothing free below".  A page freed below either lowers it.  A free page
// whose buffer is busy (latched, dirty or being written) is passed over
// without waiting, and the map's hint then stays at it, so it is found
// again next time.  Pages handed out are zero-filled, marked new pages; page
// numbers stay below 2^31.
//
// Write order: a page taken is written only after the map that records it
// taken; a page freed is recorded free only after the page named by the
// caller has been written.
//
// Header and log page clumps are {u8 type, u8 length, data}; the header
// page's end offset is at 66, its clumps from 96, the next header page at 24;
// the log page's end offset at 104, clumps from 106, next log page at 68.
// A replacement of the same length stays in place; one of another length
// is removed and appended.  A full chain gets a new page, written before the
// page that links it.  Storing and deleting clumps, the forced-writes,
// no-reserve and page-buffers switches and PGSP_append_file refuse a
// read-only database (`read_only_database`); PGSP_switch_read_only is how
// it stops being one.
//
// Continuation files: header pages of continuation files are read and
// written through buffers of the caller's own, never through cache buffers
// (which belong to live logical pages).  PGSP_append_file writes the new
// file's header straight to its physical page 0, and reads the previous
// continuation file's header, gives it clumps 3 (next file name) and 4 (last
// logical page) and writes it back the same way; the primary file's header
// (logical page 0) takes its clumps through the cache.
// PGSP_open_continuation_files rebuilds the chain at attach from the clumps
// of each file's header.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/storage/cache/page_cache.h"

namespace Kolvane {

// Block type of a PageSpaceControl in the database's permanent pool.
inline constexpr int16_t kPgspControlBlockType = 8;

struct PageSpaceControl {
    int32_t lowest_map = 0;             // lowest map that may have free pages
    int32_t pages_per_map = 0;          // P
    int32_t first_map_page = 1;         // page of map 0
    int32_t bitmap_bytes = 0;           // page size - 20
    int32_t transactions_per_page = 0;  // (page size - 20) * 4
    int32_t generators_per_page = 0;    // (page size - 32) / 4 or / 8
};

// Builds database->page_space (once; again only resets nothing) and the
// DatabaseRecord's pages_per_pointer_page and records_per_page.
void PGSP_compute_constants(DatabaseRecord* database);

// The page number of map k.
int32_t PGSP_map_page(const PageSpaceControl* space, int32_t map);

// Takes a free page: the window gets it as a zeroed, new, marked page
// (window->page_number set).  Raises corruption 158 when no page below
// 2^31 is left.  A page the map marks free is looked at before it is
// zeroed (PCACHE_peek_page): one whose type is never freed (header, space
// map, inventory, generator and log pages), or one still claimed by what
// owns it (PGSP_install_page_claim), is a map that lies: `db_corrupt` naming
// the page, raised before the map or the page is marked, so nothing of it
// is written.  One whose claim cannot be told now is passed over as busy.
void PGSP_take_free_page(EngineContext* context, PageWindow* window);

// Whether what a page says of itself is still true of its owner.
enum class PageClaim {
    free,     // nothing claims the page
    claimed,  // its owner still lists it: the page is in use
    unknown,  // it cannot be told now (a page to look at is busy)
};

// The look of the record level at a page marked free: its image as it is
// now.  Installed once by the record level (data pages, pointer pages and
// index roots are listed by their relation); without it only the types
// that are never freed count as in use.
using PgspPageClaim = PageClaim (*)(EngineContext* context, int32_t page, const uint8_t* image);
void PGSP_install_page_claim(PgspPageClaim claim);

// Frees page; write_first (0: none) is written before the map records it
// free.  -> the lowest map hint as it was before.
int32_t PGSP_release_page(EngineContext* context, int32_t page, int32_t write_first);

// The highest page number in use.
int32_t PGSP_last_used_page(EngineContext* context);

// The attachment's id: its own when it holds its attachment lock already.
// Otherwise the header's last attachment id (offset 52) is counted up (in
// memory only on a read-only database), and the attachment lock (key: the
// id, parent: the database lock) is taken exclusively, waiting.
int32_t PGSP_assign_attachment_id(EngineContext* context);

// Modes of PGSP_store_clump.
inline constexpr int kPgspClumpAppend = 0;
inline constexpr int kPgspClumpReplaceOrAppend = 1;
inline constexpr int kPgspClumpReplaceOnly = 2;

// Clumps of the header chain (page 0) or the log page chain (page 2).
// store: false only in mode 2 when no clump of the type exists.  Refuses a
// read-only database (read_only_database).
bool PGSP_store_clump(EngineContext* context, int32_t page, uint8_t type, uint16_t length,
                      const void* data, int mode, bool write_on_release);
bool PGSP_delete_clump(EngineContext* context, int32_t page, uint8_t type);
// Copies the data of the last clump of the type (at most 255 bytes) into
// buffer; false when there is none.
bool PGSP_find_clump(EngineContext* context, int32_t page, uint8_t type, uint16_t* length,
                     void* buffer);

// Adds the continuation file `name` holding logical pages from *first_page
// on; -> its sequence.  A first page at or below the highest page in use is
// moved above it (and written back), so no page in use changes files.  Each header page written here goes through a buffer
// of its own, never through a cache buffer of a live page.
uint16_t PGSP_append_file(EngineContext* context, const char* name, uint32_t* first_page);

// Opens the files that follow the database's primary file (shadow 0) or
// shadow `shadow`'s first file, reading each header directly.  A shadow
// number the database has no shadow of is bugcheck 161.
void PGSP_open_continuation_files(EngineContext* context, int shadow);

// Header switches.
void PGSP_switch_forced_writes(EngineContext* context, int mode);
void PGSP_switch_no_reserve(EngineContext* context, bool on);
void PGSP_switch_read_only(EngineContext* context, bool on);
// 0 changes nothing, 1 clears and 3 sets the dialect-3 flags (1 warns
// `dialect_reset_warning` when either was set); any other value fails with
// `inv_dialect_specified`, `valid_db_dialects`, `dialect_not_changed` and
// leaves the header as it was.  Below structure version 10 nothing changes.
void PGSP_switch_dialect(EngineContext* context, int dialect);
// Log page flag kLogAdded (flags 0x4000) or kLogDeleted (0x8000) and the
// transaction that changed the log definition.
void PGSP_mark_log_change(EngineContext* context, int32_t transaction, uint32_t flags);
void PGSP_store_page_buffers(EngineContext* context, uint32_t count);
void PGSP_store_sweep_interval(EngineContext* context, int32_t interval);

}  // namespace Kolvane
