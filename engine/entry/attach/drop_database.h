// drop_database.h: dropping a database with all its files, the purge of
// every attachment at server shutdown, and the count of attachments and
// databases for the server's window and the services manager.
#pragma once

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

// Drops the database of the attachment *handle names: the user must be
// SYSDBA or the owner (else no_priv "drop"), the database is taken for
// exclusive use (else lock_timeout, obj_in_use), no other attachment may
// remain (else no_meta_update, obj_in_use "DATABASE"; the exclusive use
// ends again).  Then its header is marked unusable, the attachment and
// the database are released and every file of it and of its shadows is
// deleted; *handle becomes 0.  A file that could not be deleted (or lies
// outside the database access rule, which is never deleted) is written to
// the server log and the call returns drop_warning (335544667) after the
// database is gone.
QEL_STATUS ENG_drop_database(QEL_STATUS* status, EngineHandle* handle);

// At server shutdown: every open database that is not bugchecked, closing,
// the security database or shut with its locks released has each of its
// attachments purged with force, after a forced shutdown-like wait for its
// running calls to end.  A failure does not stop the purge of the others;
// -> 0, or the first failure's code.
QEL_STATUS ENG_purge_all_attachments();

// Tests: a routine called before each attachment's purge in
// ENG_purge_all_attachments, which may post (throw) a failure in its place.
using PurgeFaultHook = void (*)(AttachmentRecord* attachment);
void ENG_set_purge_fault(PurgeFaultHook hook);  // null: none

// Counts the attachments and databases of this process (databases that
// are bugchecked, closing, the security database or shut with their locks
// released are skipped).  mode 0 only counts; mode 1 stores a 4-byte drive
// mask, always 0 (paths here have no drive letters); mode 2 stores the
// list {u16 count, then per database {u16 length, name}}, little-endian.
// A buffer shorter than needed (or null) is replaced by one from
// vtd__alloc that the caller frees with vtd__dealloc.  -> the buffer when
// at least one database was counted, else null.  Called outside the
// scheduler and outside any engine context.
void* ENG_describe_attachments(void* buffer, uint16_t buffer_length, uint16_t mode, uint16_t* attachments,
                               uint16_t* databases);

}  // namespace Kolvane
