// attach_database.h: the engine's entries that attach to a database, create
// one, and detach from it, each turning a file name and a database
// parameter block into an attachment handle (or ending one).
#pragma once

// Handles: an attachment handle is an EngineHandle of kind attachment
// (engine_handles.h); the handle variable must be 0 on entry to attach and
// create (else bad_db_handle) and gets the new handle only on success.
// Each entry runs the whole call with the databases lock held (released
// around waits), enters its own engine context, and returns the primary
// code of the status vector (0 on success).  A failure after the database
// record exists releases the half-made attachment, and the database when
// it has no other attachment, before it returns.
//
// Whether an attach is internal comes from the calling thread's internal
// mark (internal_mark.h), read and cleared on entry to attach.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

// Attaches to the database file_name names (length 0: NUL-terminated).
// expanded_name is the full path the dispatcher made of it (may be null:
// then file_name is used); an alias in aliases.conf replaces it by the path
// it stands for, and the attachment keeps file_name as given.
QEL_STATUS ENG_attach_database(QEL_STATUS* status, uint16_t file_length, const char* file_name, EngineHandle* handle,
                               uint16_t dpb_length, const uint8_t* dpb, const char* expanded_name);

// Creates the database file file_name names and attaches to it as its
// owner.  database_type is ignored.  An existing file is refused unless
// item 54 (overwrite) is 1 and the user is SYSDBA; a database open in this
// process is refused either way; a refused create leaves the file as it
// was.
QEL_STATUS ENG_create_database(QEL_STATUS* status, uint16_t file_length, const char* file_name, EngineHandle* handle,
                               uint16_t dpb_length, const uint8_t* dpb, int16_t database_type,
                               const char* expanded_name);

// Detaches the attachment *handle names and sets *handle to 0.  Open
// transactions other than limbo and db-key ones refuse (335544357) and
// leave the attachment usable, its cancel-disabled flag as it was; the
// last attachment's detach releases the database.
QEL_STATUS ENG_detach_database(QEL_STATUS* status, EngineHandle* handle);

// Ends the attachment *handle names as the server's shutdown does, for a
// connection that ended while its transactions could not all be rolled
// back: its open transactions are rolled back with force, limbo ones kept
// for a later reconnect, and its locks go with it; *handle becomes 0.  A
// failure of the purge itself (a rollback that throws) is returned and
// leaves what the purge had not reached yet.
QEL_STATUS ENG_purge_database(QEL_STATUS* status, EngineHandle* handle);

}  // namespace Kolvane
