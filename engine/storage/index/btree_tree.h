// btree_tree.h: whole index trees as the index root page knows them:
// creating one from a sort, dropping one, iterating a relation's indices
// (clearing slots of builds that never finished), the selectivity walk and
// the longest key an index can make.
#pragma once

// Slot states (index_root.h): free -> in progress (BTX_reserve_slot) -> in
// use (BTX_create_tree stores root and selectivity) -> free (BTX_drop_tree).
// A slot left in progress by a creating transaction that died or committed
// without finishing the index is cleared by the next BTX_next_description
// with a transaction that meets it.

#include <cstdint>

#include "engine/data/sort/sorter.h"
#include "engine/storage/index/index_root.h"

namespace Kolvane {

// The index id that starts a BTX_next_description iteration.
inline constexpr uint8_t kIndexIterationStart = 255;

// Builds the tree of description (its slot reserved, in progress) from the
// finished sort (btree_load.h) and stores the root and the selectivity in
// the slot, clearing IDXF_IN_PROGRESS; *selectivity gets it too.  A failed
// load leaves the slot in progress and frees the pages it built.
void BTX_create_tree(EngineContext* context, RelationBlock* relation, IndexDescription* description,
                     uint16_t key_length, SortHandle* sort, float* selectivity);

// window holds the relation's index root page fetched for writing.  When n
// is a slot, its root and flags become 0 (count, descriptor offset and
// second word stay) and the tree below the old root is freed; the page is
// released in every case.
void BTX_drop_tree(EngineContext* context, PageWindow* window, uint16_t n);

// Iterates the relation's indices in slot order.  Start with description->id
// kIndexIterationStart and an empty window; the root page stays fetched in
// window between calls.  -> true with the next slot in use, false at the
// end (window released).  With a transaction, a slot in progress is judged
// by its creating transaction: the page is let go while the caller waits
// for that transaction's end, and a dead or committed creator's slot is
// cleared.  A slot in progress is never returned; the caller's own build
// and one whose creator is unknown (0) are passed over without a wait.
// An iteration that ends on a page with every slot free notes the page's
// change sequence in the relation (no_index); the next one starts by
// answering false without a fetch while the page stays unchanged.
bool BTX_next_description(EngineContext* context, RelationBlock* relation, TransactionRecord* transaction,
                          IndexDescription* description, PageWindow* window);

// Whether the relation's index root page is still as an iteration last
// found it with every slot free (RelationBlock::no_index): unchanged in the
// cache and, with another process at the database, still covered by its
// page lock.  Then the relation has no index to keep; nothing is fetched.
bool BTX_known_without_index(EngineContext* context, const RelationBlock* relation);

// The selectivity of index n: 1 / distinct keys over every leaf entry (0
// for an empty tree, an unused slot or no root page), stored in slot n.
float BTX_compute_selectivity(EngineContext* context, RelationBlock* relation, uint16_t n);

// The key length by which an index of the relation's current format is
// accepted or refused: a text in the blank-safe form counts its n text (or
// collation key) bytes and the end mark, n + 1.  Its escapes (up to 2 n + 1
// bytes in all) are not counted: a record whose key they push past
// kMaxStoredKey is refused as too long when it is keyed.
uint32_t BTX_max_key_size(const RelationBlock* relation, const IndexDescription& description);

// Room for any key of the index that can be stored: its longest key with
// every escape counted, at most kMaxStoredKey.
uint32_t BTX_key_room(const RelationBlock* relation, const IndexDescription& description);

}  // namespace Kolvane
