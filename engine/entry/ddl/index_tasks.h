// index_tasks.h: the commit-time tasks that build, rebuild and drop the
// B-tree indices the catalogue's index rows describe, and the key type of
// an index segment.
#pragma once

// The rows RDB$INDICES, RDB$INDEX_SEGMENTS, RDB$RELATION_FIELDS and
// RDB$FIELDS of the index are read in the committing transaction; the
// statistics and id the build gives are written back under the system
// transaction, which posts no further work.

#include <cstdint>

#include "engine/entry/context/deferred_work.h"

namespace Kolvane {

// The key type of a segment of data type dtype and text type (collation x
// 256 + character set): 1 for NONE and ASCII text, 3 for OCTETS, 4 for
// UNICODE_FSS, text type + 0x803F for other text, 5, 6, 7 for dates,
// times and timestamps, 8 for BIGINT, else 0.
uint16_t index_key_type(uint8_t dtype, uint16_t text_type);

// WORK_CREATE_INDEX (name: the index, id: 64 until a tree exists).  Phase
// 3 builds the index, refreshes only its statistics when RDB$STATISTICS is
// negative, rebuilds an existing one, and drops the tree of one made
// inactive.  Phase 0 drops a tree the failed run started.
TaskAnswer task_create_index(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                             TransactionRecord* transaction);

// WORK_CREATE_EXPRESSION_INDEX (name: the index): expression indices are
// not built; phase 1 refuses the row with "cannot create index".
TaskAnswer task_create_expression_index(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                                        TransactionRecord* transaction);

// WORK_DELETE_INDEX and WORK_DELETE_EXPRESSION_INDEX (name: the relation,
// id: RDB$INDEX_ID, the slot + 1).  Phase 3 takes the index's existence
// lock exclusive (refused while requests use it); phase 4 drops the tree,
// marks the foreign-key partners stale and lets the lock go.
TaskAnswer task_delete_index(EngineContext* context, DeferredWorkPhase phase, DeferredWork* item,
                             TransactionRecord* transaction);

}  // namespace Kolvane
