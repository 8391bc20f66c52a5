// shadow_tasks.h: the commit-time tasks that make a shadow from its
// RDB$FILES rows, add files to a shadow that runs, and drop a shadow.
#pragma once

// A shadow's rows carry its number in RDB$SHADOW_NUMBER (above 0); every
// file row stored posts WORK_ADD_SHADOW with its name, every file row
// erased WORK_DELETE_SHADOW with its name and the number.  The first item
// of a new shadow makes the whole shadow; the rows it handled get
// RDB$FILE_FLAGS 0x01, so the items of the other files find them done.

#include "engine/entry/context/deferred_work.h"

namespace Kolvane {

// WORK_ADD_SHADOW (name: one of the shadow's files).  Phase 4 refuses a
// database with write-ahead log files (335544351, 335544629) and checks
// the names; a shadow that runs takes a row not yet handled as a further
// file when it is complete (else 335544351, 335544453); otherwise the
// shadow is made from its rows in order of their starts: the first row
// creates it, each later row with a start is added from the larger of the
// page after the last file's start and its own start, rows with start 0
// are passed over.  A file that exists is never written over.  The pages
// are copied into the shadow once the whole run has succeeded.  Phase 0
// (after a failure anywhere in the run) takes the shadow this run made off
// the shadow set and deletes its files, so a retry makes it again.
TaskAnswer task_add_shadow(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                           TransactionRecord* transaction);

// WORK_DELETE_SHADOW (name: the file; id: the shadow number).  Phase 3
// notes which file the running shadow has open under that name (its
// device and inode, in the item), erases the shadow's rows and marks the
// shadow deleted.  After the commit the file is deleted only when it is
// still that file; any other file of that name stays (the post-commit
// step logs it).
TaskAnswer task_delete_shadow(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                              TransactionRecord* transaction);

}  // namespace Kolvane
