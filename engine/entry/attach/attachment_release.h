// attachment_release.h: the end of an attachment and of a database: purging
// an attachment's transactions and resources, releasing a database record
// with its files, locks and threads, and deleting a database's files.
#pragma once

// Every routine runs inside the scheduler with an engine context entered;
// those that change the list of open databases require the databases lock
// (database_list.h).  None throws: each reports in status or by its answer.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

enum class PurgeForce : uint8_t { no, yes };
enum class ReleaseDatabasePools : uint8_t { keep, free };

// Ends attachment: its limbo transactions (and every transaction of a shut
// database or attachment) are released without rollback, the others are
// rolled back with force or, without, counted: a non-zero count posts
// 335544357 with it and leaves the attachment as it was.  Then its
// db-key transaction is committed or released, its sorts ended, its
// resources released (ENG_release_attachment_resources) and its handle
// ended; when it was the database's last attachment and no attach is in
// progress the database is released too (ENG_release_database, free),
// else the attachment's requests, classes and identity are freed with it.
// Throws status_exception on failure (the attachment then still exists
// unless the failure came after its resources went).
void ENG_purge_attachment(EngineContext* context, QEL_STATUS* status, AttachmentRecord* attachment, PurgeForce force);

// Releases what attachment holds in its database: its locks and lock
// owner, counters, texts, dependents' back references; unlinks it from the
// database's attachment list; moves the system transaction's attachment on
// to another attachment of the database (null when none is left).  The
// attachment block itself stays.
void ENG_release_attachment_resources(EngineContext* context, AttachmentRecord* attachment);

// Lets go of attachment: its resources released (above), its identity
// freed and its handle ended.  The attachment block itself stays.
void ENG_let_go_attachment(EngineContext* context, AttachmentRecord* attachment);

// Releases database: the garbage collector stopped, the catalogue's
// triggers, procedures, internal requests and request locks released, the
// page cache shut down, external files and blob filters closed, its locks
// dropped, its files closed, the record unlinked from the list and its
// lock owner released; with free its pools are deleted and the context's
// database cleared.  One database less is counted for the security
// database (SECDB_release).  Requires the databases lock.
void ENG_release_database(EngineContext* context, DatabaseRecord* database, ReleaseDatabasePools pools);

// Deletes every file of the chain starting at file (the primary file and
// its continuations, closed first) -> true when each was deleted.  A file
// outside the DatabaseAccess rule is not deleted; each failure is written
// to the server log (335544344 "unlink" with the name, 335544738 and the
// operating-system error) and deletion goes on.
bool ENG_delete_database_files(EngineContext* context, DatabaseFile* file);

}  // namespace Kolvane
