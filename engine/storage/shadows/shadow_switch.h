// shadow_switch.h: keeping the shadows written and current: pages written
// to each shadow, the shadow lock and the claim of an update, dropping
// failed shadows, activating a conditional one, copying the database into
// new shadows, and switching the database to a shadow when its file fails.
#pragma once

// The shadow lock (LKT_SHADOW, key: the header's shadow count, child of the
// database lock) is held at shared read by every process with the
// database open.  Its data word is 0, or a process's mark while it changes
// the shadow set, or 32 (switch to a shadow) or 96 (and a conditional
// shadow was activated).  A change of the set counts the header's shadow
// count up and takes the lock again under the new key
// (SHADOW_bump_count); the other processes are asked for the old one,
// whose blocking routine sets DBB_state_shadow_refresh so that their next
// fetch reloads the set (SHADOW_refresh).  Changes are made under the
// shadow-update lock (LKT_SHADOW_UPDATE, key -1), taken exclusively
// without waiting.
//
// A database without a lock manager (lock_owner 0: one process alone)
// keeps both locks in memory: the shadow lock's block holds its level and
// data word itself, and the update lock is a flag of the process.
//
// State of a shadow, as this module moves it:
//   new (SHADOW_create)          usable, not complete: receives every page
//     -> SHADOW_copy_pages       complete: the database may switch to it
//   conditional                  receives page 0 only
//     -> SHADOW_activate_conditional (no usable shadow left)  usable
//   usable -> a failed write     unavailable (automatic shadows only)
//     -> SHADOW_drop_unavailable rows erased, deleted, logged
//   complete -> SHADOW_switch_on_error  in use: the database's own chain
//
// Failures: a failed write to an automatic shadow never fails the database
// write; a manual shadow's does.  When a conditional shadow is activated
// in the middle of a request, its copy is made and `deadlock` raised so
// that the request starts over on the new set.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/shadows/shadow_set.h"

namespace Kolvane {

// Marks of the shadow lock's data word.
inline constexpr int32_t kShadowSwitchMark = 32;
inline constexpr int32_t kShadowActivatedMark = 96;

// Writes the buffer's page to the shadow (null: every shadow).  page 0 is
// written as each shadow's own header copy; other pages get their checksum
// first when store_checksum is set.  -> false with status filled when a
// manual shadow failed.  A failed automatic shadow is flagged
// SHADOW_UNAVAILABLE; when that leaves a conditional shadow to activate
// (and not from_blocking), the pages are copied into it and `deadlock` is
// raised.
bool PCACHE_write_to_shadows(EngineContext* context, ShadowBlock* only, PageBuffer* buffer, QEL_STATUS* status,
                             bool store_checksum, bool from_blocking);

// Run after every PCACHE_write_dirty: erases and logs unavailable shadows,
// deletes the deleted ones, and activates and fills a conditional one when
// no usable shadow is left.
void SHADOW_drop_unavailable(EngineContext* context);

// -> true when a conditional shadow was made a real one (only when no
// usable shadow exists).
bool SHADOW_activate_conditional(EngineContext* context);

// Copies every page in use (1 to the highest) into the usable shadows not
// yet complete; they are complete afterwards.  A failed write raises.
void SHADOW_copy_pages(EngineContext* context);

// The database's chain `failed` failed.  -> true when the caller may retry
// (the database may now run on a shadow's chain).
bool SHADOW_switch_on_error(EngineContext* context, DatabaseFile* failed, bool from_blocking);

// mark 0: true when no update of the shadow set is under way.  Otherwise:
// true when none was and the mark is now set.  False without the shadow
// lock held at shared read.
bool SHADOW_claim_update(EngineContext* context, int32_t mark);

// Counts the header's shadow count up and takes the shadow lock under the
// new count (bugcheck 162 when the held lock's key differs from the count).
void SHADOW_bump_count(EngineContext* context);

// Reloads the shadow set after another process changed it.
void SHADOW_refresh(EngineContext* context);

// Makes the shadow lock when the database has none and takes it at shared
// read under the header's shadow count, waiting.
void SHADOW_hold_lock(EngineContext* context);

// Blocking routine of the shadow lock (argument: the DatabaseRecord).
int SHADOW_lock_blocking(void* database);

// Marks the header page to be written at its next release, so that every
// shadow header is written again.
void SHADOW_rewrite_header(EngineContext* context);

// Installs the routines the page cache and page space call (once).
void SHADOW_install_cache_routines();

}  // namespace Kolvane
