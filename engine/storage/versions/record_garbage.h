// record_garbage.h: removing record versions nobody can see any more:
// backing out a dead version, purging the back versions behind a committed
// one, expunging a committed deletion, and the chain and fragment deletion
// under them; noting garbage pages for the collector thread.
#pragma once

// Garbage is removed by the reader that meets it (REC_choose_version) or
// noted for the collector: REC_note_garbage puts the record's data page
// sequence (record number / records per data page) into the relation's
// garbage bitmap and wakes the collector.
//
// Going and staying lists are stacks (StackNode) of materialised record
// buffers: the versions being removed and those that remain in the chain.
// Index entries and blobs are removed only for values that no staying
// version still has (REC_remove_going_values, going_values.h).
//
// What is garbage: the back versions behind a version committed below the
// reader's oldest snapshot are purged (REC_purge), a deletion committed below
// it is expunged (REC_expunge), and a dead version is replaced by its back
// version (REC_backout).
//
// Write order: a version (or fragment) is deleted only after the page that
// referred to it, so that no page on disk points at a freed line.
//
// The collector thread is engine/storage/changes/garbage_collector.h, the
// sweep engine/storage/changes/sweep.h.
//
// Every routine here is entered with no page held unless its comment says
// otherwise, and leaves none held.  Failures: bugchecks 248 (fragment
// missing), 291 (back version missing), and those of REC_read_version_data.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/storage/records/record_access.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

// Notes access's data page as holding garbage (the relation's bitmap, in
// the database's permanent pool), sets DBB_gc_pending and wakes the
// collector unless it is at work.  A large scan's window gets the garbage
// mark, so the page is not pushed out of the cache before the collector
// comes.  The page may be held or not.
void REC_note_garbage(EngineContext* context, RecordAccess* access);

// What a backout did.
enum class BackoutResult {
    removed,  // the version went; its back version (if any) is the newest now
    moved,    // the record's newest version is no longer the one access saw
    gone,     // the record (or the back version's record) is gone
    busy,     // the back version's page could not be had in time: retry
};

// Removes the newest version of access's record (as access saw it: its
// transaction and back pointer) and reinstates its back version, or removes
// the record when it has none.  Nothing happens unless the answer is
// removed: garbage collection may pass over the others, but an undo must
// not (a version it leaves would outlive its transaction).  Counted as a
// backout.
BackoutResult REC_backout(EngineContext* context, RecordAccess* access, TransactionRecord* transaction);

// access is positioned on a committed newest version (page held): removes
// all its back versions.  True when done or when the record changed
// meanwhile (nothing removed); false when the record vanished.  Counted as
// a purge.  The page is released.
bool REC_purge(EngineContext* context, RecordAccess* access);

// Removes the committed deleted record access->number and its back versions
// when its deletion lies below the transaction's oldest snapshot; nothing
// when the attachment collects no garbage or the record is gone.  Counted
// as an expunge.
void REC_expunge(EngineContext* context, RecordAccess* access, TransactionRecord* transaction, int32_t prior_page);

// access (a copy the routine may change) is a version whose page is not
// held; deletes every version behind it, one at a time, each written after
// the page that referred to it (prior_page for the first).  staying: the
// versions that remain.
void REC_gc_chain(EngineContext* context, RecordAccess* access, int32_t prior_page, StackNode* staying);

// Deletes the version access is positioned on (page held at level 6) with
// its fragments; with a pool its data is first materialised into
// access->record (applying differences to access->prior when it has one).
void REC_delete_version(EngineContext* context, RecordAccess* access, int32_t prior_page, BlockPool* pool);

// Deletes the fragments that continue the version access describes (its
// flags and fragment pointer; no page held), each written after the one
// before (prior_page first).  With data the fragments' bytes are expanded
// into data .. end first.  -> the end of what was expanded (data when null).
uint8_t* REC_delete_fragments(EngineContext* context, RecordAccess* access, int32_t prior_page, uint8_t* data,
                              const uint8_t* end);

// Materialises onto *staying the version at access's position and every
// older version of its chain that is not a deleted stub, pushed newest
// first (the oldest ends on top).  When the chain changes while it is walked the list is
// dropped, access takes the record's new state and the walk starts over.
// -> the number of buffers on the list.  Free them with REC_free_list.
int REC_list_staying(EngineContext* context, RecordAccess* access, StackNode** staying);

// What REC_list_staying_for gathered.
struct StayingList {
    int count = 0;      // buffers on the list
    bool kept = false;  // the last one keeps every value of going (the walk stopped there)
};

// REC_list_staying, one pass down the chain with a quantum step (a
// reschedule and cancel point) per version; with going, the walk stops at
// the first version that keeps every index key and blob of going
// (REC_going_kept_by): nothing of going can then go, and the versions
// behind need not be read.
StayingList REC_list_staying_for(EngineContext* context, RecordAccess* access, StackNode** staying,
                                 const RecordBuffer* going);

// Pops and frees every buffer of a going or staying list.
void REC_free_list(StackNode** list);

}  // namespace Kolvane
