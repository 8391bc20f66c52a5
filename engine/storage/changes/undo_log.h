// undo_log.h: what a savepoint remembers of the records changed under it
// (UndoAction: one per relation, a bitmap of record numbers and a sorted
// tree of images) and posting a change to it; the undo itself is
// savepoint_end.h.
#pragma once

// Each change of a record under a savepoint whose verb count is above 0 is
// posted here (REC_post_undo).  A record changed for the first time under
// the savepoint needs only its number in the action's bitmap: undoing backs
// the new version out and the version before it comes back.  An image (a
// RecordBuffer, block type 17: number, format, capacity = data length, 0 for
// no data, flags IMG_*) is kept only where backing out is not enough:
//
//   image                           undo of the number
//   none                            back the newest version out
//   data                            write the data back in place (the
//                                   version was updated in place)
//   SAME_TRANSACTION (+ data)       back out once, then write the data back
//   SAME_TRANSACTION, empty         back out once
//   SAME | BACK_OUT_TWICE, empty    back out twice (a version the savepoint
//                                   made was itself replaced by a second one)
//
// Invariants:
//   1. A number has an image only when it is in the action's bitmap; an
//      empty image always carries IMG_SAME_TRANSACTION.
//   2. Numbers are undone in ascending order; the newest version of every
//      number undone is the transaction's own (bugcheck 185 otherwise) and
//      exists (bugcheck 186).
//   3. Releasing a savepoint posts each of its numbers (with its image and
//      flags) to the savepoint below, so an enclosing undo still finds them;
//      with no savepoint below nothing is kept.
//   4. Actions, bitmaps, images and tree nodes live in the transaction's
//      pool; a handled action is emptied and kept on its savepoint's free
//      actions for the next post.

#include <cstdint>

#include "common/memory/memory_pool.h"
#include "common/memory/sorted_tree.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/records/record_access.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/transactions/savepoint.h"

namespace Kolvane {

// Block types: an undo action, and the nodes of its image tree.
inline constexpr int16_t kRecUndoActionType = 43;
inline constexpr int16_t kRecUndoNodeType = 43;

// Image flags (RecordBuffer::flags of an undo image).
inline constexpr uint8_t IMG_SAME_TRANSACTION = 0x1;  // restores, or replaced, the transaction's own version
inline constexpr uint8_t IMG_BACK_OUT_TWICE = 0x4;    // an undo removes two of the transaction's versions

// Images ordered by record number.
struct UndoImageLess {
    bool operator()(const RecordBuffer* a, const RecordBuffer* b) const { return a->number < b->number; }
};

// Tree nodes from the transaction's pool.
struct UndoTreeAllocator {
    BlockPool* pool = nullptr;
    void* allocate(size_t bytes, TreeNodeKind) { return pool->allocate(bytes, kRecUndoNodeType); }
    void release(void* node, size_t, TreeNodeKind) { BlockPool::release(node); }
};

using UndoImageTree = SortedTree<RecordBuffer*, UndoImageLess, UndoTreeAllocator>;

struct UndoAction {
    explicit UndoAction(BlockPool* pool) : log(UndoTreeAllocator{pool}) {}

    UndoAction* next = nullptr;
    RelationBlock* relation = nullptr;
    NumberBitmap* records = nullptr;  // record numbers changed under the savepoint
    UndoImageTree log;                // images by record number (no node until the first)
};

// Records a change of current's record (relation, number) under the
// transaction's newest savepoint.  old_image: the data the record had
// before an in-place change (copied; null: none).  replacing: the access
// that holds the new data (null: none).  same_transaction: the version
// replaced or removed was the transaction's own; back_out_twice: an undo
// must remove two versions.  The context's pool is the transaction's for
// the call.  std::bad_alloc when memory fails.
void REC_post_undo(EngineContext* context, TransactionRecord* transaction, RecordAccess* current,
                   RecordBuffer* old_image, RecordAccess* replacing, bool same_transaction, bool back_out_twice);

// REC_post_undo with no image and no flags for every number of numbers, in
// ascending order, as changes of relation's records: each number not under
// the newest savepoint yet joins its action's bitmap.  The hand-over of a
// released savepoint's action that holds no image.
void REC_post_undo_numbers(EngineContext* context, TransactionRecord* transaction, RelationBlock* relation,
                           NumberBitmap* numbers);

// Removes the index entries and blobs that only the discarded data (image)
// used, measured against the versions that stay in current's record and
// the replacing record's data (REC_remove_going_values).
void REC_gc_replaced_version(EngineContext* context, RecordAccess* current, RecordAccess* replacing,
                             RecordBuffer* image);

// ---- inside the layer ----

// The number of images in an action's log (tests and checks).
int32_t REC_undo_image_count(UndoAction* action);

// The image of number in the action's log, or null.
RecordBuffer* REC_find_undo_image(UndoAction* action, int32_t number);

}  // namespace Kolvane
