// shadow_set.h: the shadows of an open database: ShadowBlock and its flags,
// the list the DatabaseRecord keeps, pinning a shadow's files across a
// transfer, the header copy a shadow's page 0 holds, and the catalogue
// routines the level above installs.
#pragma once

// A shadow is a second copy of the database, page for page, in a chain of
// files of its own (DatabaseFile, database_file.h), written together with
// the database.  database->shadows lists them by ascending shadow number.
//
// Usable: none of SHADOW_DELETE, SHADOW_UNAVAILABLE, SHADOW_IN_USE and
// SHADOW_CONDITIONAL.  A usable shadow receives every page the database
// writes; a conditional one only page 0; the others nothing.
//
// Files and threads: pages reach a shadow outside the engine scheduler, so
// a shadow's files are never closed while a transfer runs on them.  Each
// block counts its references: one for the list and one per pin
// (ShadowPin, taken inside the scheduler before the transfer).
// SHADOW_delete takes the block off the list and drops the list's
// reference; whoever drops the last one closes the files and frees the
// blocks.  So a descriptor is never closed, and so never reused by another
// file, while a thread still writes a page through it.  The chain a
// database ran on before it switched to a shadow is kept open (the
// retired chain of that shadow) until SHADOW_close_all, for the same
// reason.
//
// Shadow header, page 0 of a shadow's first file: the database header's
// first 96 bytes with clump end 96, next header page 0, HDR_ACTIVE_SHADOW
// set, and the clumps HCLUMP_ROOT_FILE_NAME (the database's primary file,
// expanded) and, when the shadow has a second file,
// HCLUMP_CONTINUATION_FILE (its name) and HCLUMP_LAST_LOGICAL_PAGE (the
// first file's last page).  A continuation file of a shadow starts with a
// minimal header (type 1, its sequence, page size, clump end 96, clumps 3
// and 4 when another file follows), as a database's continuation file does.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/storage/pages/database_file.h"

namespace Kolvane {

// Flags of a ShadowBlock.
inline constexpr uint16_t SHADOW_COMPLETE = 0x01;     // holds every page; the database may switch to it
inline constexpr uint16_t SHADOW_DELETE = 0x02;       // to be deleted
inline constexpr uint16_t SHADOW_MANUAL = 0x04;       // a write failure fails the database write
inline constexpr uint16_t SHADOW_UNAVAILABLE = 0x08;  // a write to it failed
inline constexpr uint16_t SHADOW_FOUND = 0x10;        // seen in the catalogue while it is reloaded
inline constexpr uint16_t SHADOW_IN_USE = 0x20;       // the database now runs on its files
inline constexpr uint16_t SHADOW_CONDITIONAL = 0x40;  // header only until no other usable shadow remains

// Definition flags (RDB$FILE_FLAGS of a shadow's files).
inline constexpr uint16_t kShadowFileActive = 0x01;
inline constexpr uint16_t kShadowFileInactive = 0x02;
inline constexpr uint16_t kShadowFileManual = 0x04;
inline constexpr uint16_t kShadowFileConditional = 0x10;

// Block type of a ShadowBlock in the database's permanent pool.
inline constexpr int16_t kShadowBlockType = 42;

struct ShadowBlock {
    ShadowBlock* next = nullptr;            // next shadow, ascending numbers
    DatabaseFile* file = nullptr;           // first file of its chain
    uint16_t number = 0;
    uint16_t flags = 0;                     // SHADOW_*
    std::atomic<int32_t> references{1};     // the list's, and one per pin
    DatabaseFile* retired_chain = nullptr;  // the database's chain before it ran on this one
};

bool SHADOW_usable(const ShadowBlock* shadow);

// The first shadow numbered `number` (usable only, when asked), or null.
ShadowBlock* SHADOW_find(DatabaseRecord* database, int number, bool usable_only);

// Lists a new block for chain (its own from now on) in number order; the
// definition flags give SHADOW_MANUAL and SHADOW_CONDITIONAL.
ShadowBlock* SHADOW_link(DatabaseRecord* database, DatabaseFile* chain, uint16_t number, uint16_t definition);

// Takes the shadow off the list, closes and frees its files once no
// transfer runs on them.  The files of a shadow the database runs on
// (SHADOW_IN_USE) are the database's: they stay open.
void SHADOW_delete(EngineContext* context, ShadowBlock* shadow);

// Closes a chain no shadow holds (yet) and gives its file blocks back.
void SHADOW_free_chain(DatabaseFile* chain);

// Closes the files of every shadow and every retired chain; the blocks stay.
void SHADOW_close_all(EngineContext* context);

// Whether the file can be opened (length 0: name is NUL-terminated).
bool SHADOW_file_exists(const char* name, size_t length);

// A shadow held for transfers outside the scheduler; made and dropped
// inside it.  Movable, not copyable.
class ShadowPin {
public:
    ShadowPin() = default;
    explicit ShadowPin(ShadowBlock* shadow);
    ShadowPin(ShadowPin&& other) noexcept : shadow_(other.shadow_) { other.shadow_ = nullptr; }
    ShadowPin& operator=(ShadowPin&& other) noexcept;
    ShadowPin(const ShadowPin&) = delete;
    ShadowPin& operator=(const ShadowPin&) = delete;
    ~ShadowPin() { reset(); }

    ShadowBlock* get() const { return shadow_; }
    ShadowBlock* operator->() const { return shadow_; }
    void reset();

private:
    ShadowBlock* shadow_ = nullptr;
};

// Builds the header copy of page0 (the database's header page image) for
// shadow into image (page size bytes), its checksum stored.
void SHADOW_build_header(DatabaseRecord* database, const ShadowBlock* shadow, const uint8_t* page0, uint8_t* image);

// ---- the catalogue, reached through the level above ----

// The RDB$FILES work the metadata services do for the shadow level.
// Without an installed routine nothing is read or changed: a process
// without the catalogue knows no shadows but those made in it.
struct ShadowCatalogue {
    // Opens every defined shadow (SHADOW_open_at_attach with the start
    // flags), marks the ones not defined any more SHADOW_DELETE and runs
    // SHADOW_drop_unavailable.
    void (*load_shadows)(EngineContext* context, uint16_t start_flags) = nullptr;
    // Erases the shadow's rows, flags its blocks SHADOW_DELETE.
    void (*erase_shadow_rows)(EngineContext* context, uint16_t number) = nullptr;
    // Sets RDB$FILE_FLAGS of the shadow's rows.
    void (*store_shadow_file_flags)(EngineContext* context, uint16_t number, uint16_t file_flags) = nullptr;
    // The database is a shadow made into the database: its rows become
    // those of shadow 0.
    void (*promote_shadow_files)(EngineContext* context) = nullptr;
};

// Installs the routines (copied; null uninstalls all).
void SHADOW_install_catalogue(const ShadowCatalogue* catalogue);
ShadowCatalogue SHADOW_catalogue();

// Empties the thread's status vector after an error handled here, so that
// the next error posted is the primary one.
void SHADOW_clear_status();

// The database's name for server-log lines.
const char* SHADOW_database_name(const DatabaseRecord* database);

}  // namespace Kolvane
