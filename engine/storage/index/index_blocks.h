// index_blocks.h: the index blocks of a relation (one per index id that
// has been signalled), each with the lock that tells every attachment to
// let go of what it keeps for the index before the index is dropped.
#pragma once

// An index block's lock is an EngineLock of type LKT_INDEX_BLOCK whose
// 4-byte key is the index id, under the database lock.  Signalling takes it
// exclusively, waiting (every other holder's blocking routine runs and lets
// go first), and then lets it go through its own blocking routine.  The
// blocking routine forgets the cached request and the expression kept for
// the index (they live in pools of their own, which their owners free) and
// releases the lock.  Blocks stay on the relation until the database's
// permanent pool goes.

#include <cstdint>

#include "engine/shared/base/engine_lock.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"

namespace Kolvane {

struct IndexBlock {
    IndexBlock* next = nullptr;
    EngineLock* lock = nullptr;
    KEX_REQ* request = nullptr;        // the compiled request of an expression index
    TreeNode* expression = nullptr;    // its expression
    ValueDescriptor* expression_descriptor = nullptr;
    uint8_t index_id = 0;
};

// The relation's block of index_id, made (with its lock, not taken) when absent.
IndexBlock* IDXM_index_block(EngineContext* context, RelationBlock* relation, uint8_t index_id);

// Signals the index before a drop (see above).  Without a database lock
// (no lock manager) only the block's own fields are cleared.  A refused
// lock raises the lock manager's error.
void IDXM_signal_index(EngineContext* context, RelationBlock* relation, uint8_t index_id);

// The lock's blocking routine (argument: the IndexBlock).
int IDXM_index_block_blocked(void* block);

}  // namespace Kolvane
