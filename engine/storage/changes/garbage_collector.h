// garbage_collector.h: the per-database garbage collector thread, which
// visits the data pages readers noted as holding garbage
// (REC_note_garbage), and its start and stop.
#pragma once

// Life of the collector (DatabaseRecord flags, the routine or step that
// sets each):
//
//   not running --REC_start_garbage_collector--> running (DBB_gc_running)
//   running, active (DBB_gc_active) --pass found nothing--> running, idle:
//       waits on gc_wakeup outside the scheduler, at most 10 seconds a time
//   running, idle --REC_note_garbage (DBB_gc_pending), or 10 seconds--> active
//   running --DBB_write_error--> suspended: every attachment collects for
//       itself (ATT_gc_self) until the error clears, then hands garbage on
//       again (ATT_notify_gc)
//   running --REC_stop_garbage_collector, or an error (logged)--> not running
//
// The thread has an attachment of its own (ATT_gc_attachment, a lock
// owner when the database has one) that collects what it reads, and one
// read-committed transaction (read, record version, ignore limbo), started
// at its first page and refreshed with the database's oldest numbers
// later; it is committed when the thread ends.  Each record read counts a
// step of a quantum of 10; the thread gives the engine up when it runs out.

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// At attach or create of a writable database: starts the collector when it
// does not run (waiting up to 10 seconds, outside the scheduler, for its
// start), then lets the attachment hand its garbage to it (ATT_notify_gc)
// unless the attachment collects none (ATT_no_gc) or is the backup's; with
// a page write error pending, the attachment collects for itself
// (ATT_gc_self).  A thread that cannot start: "cannot start thread".
void REC_start_garbage_collector(EngineContext* context);

// At database shutdown: stops the collector and waits for its end.
void REC_stop_garbage_collector(EngineContext* context);

// The collector thread's routine (argument: the DatabaseRecord).
int REC_garbage_collector_thread(void* argument);

}  // namespace Kolvane
