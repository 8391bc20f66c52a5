// record_version.h: which version of a record a transaction sees (REC_get,
// REC_next, REC_choose_version) and whether a record met by a unique index
// is alive (REC_check_duplicate).
#pragma once

// A record's versions form a chain from the primary version (found by the
// record number) through the back pointers of each version.  Every version
// carries the number of the transaction that wrote it; the reader asks
// TRN_state_of for that number and walks back until it meets a version it
// may see:
//
//   writer state      what the reader does with the version
//   self              sees it (none when it is a deleted stub)
//   committed         sees it (none when it is a deleted stub); back versions
//                     behind a version committed below the reader's oldest
//                     snapshot are garbage: purged, or noted for the collector
//   active            steps to the back version (none when there is none)
//   dead              backs it out itself, or steps over it when garbage goes
//                     to the collector, the attachment collects nothing, or
//                     it is a back version or RECF_STALE
//   limbo             rec_in_limbo, unless the transaction ignores limbo
//                     (then as active)
// Read-committed transactions without TRF_RECORD_VERSION (or any caller
// passing the wait flag) wait for an active or limbo writer first.
//
// Differences: a version carrying RECF_DIFFERENCES has its back version
// stored as the difference string that turns this version's image into the
// older one.  Reading back through such a chain materialises each newer
// version first; RecordAccess::prior then points at that image and the next
// REC_read_version_data applies the back version's differences to it.  A big
// version is joined from its fragments.
//
// Invariants:
//   1. The data page of an access is released before every wait and before
//      every error posted here.
//   2. After each wait, and whenever the chain was seen to change (a
//      version's transaction, page or back pointer differ on a second look),
//      the record is fetched again from its number.
//   3. A materialised record is exactly its format's length (else bugcheck
//      183).
//   4. A garbage-collection scratch buffer is used by one holder at a time
//      (kRbfScratchBusy), and stays listed in its relation until the
//      relation goes.
//
// Failures: rec_in_limbo (with the writer's number); deadlock, then trainlim,
// when a read-committed reader finds a writer still in limbo after waiting;
// deadlock when a writer still runs after a no-wait wait; bugchecks 183
// (materialised length differs from the format), 184 (unexpected state in
// the duplicate check), 248 (fragment missing), 288 (scratch buffer not in
// its relation's list), 291 (back version missing).  A version whose record
// format is not known posts `random` with "record format <n> of relation
// <id> is not known".

#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/records/record_access.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/versions/version_data.h"

namespace Kolvane {

// Scan flags of REC_next.
inline constexpr uint16_t kRecScanBackward = 0x1;  // walk towards lower record numbers
inline constexpr uint16_t kRecScanGarbage = 0x2;   // the garbage collector's scan (WIN_GARBAGE_SCAN)
inline constexpr uint16_t kRecScanLarge = 0x4;     // a large scan (WIN_LARGE_SCAN)
inline constexpr uint16_t kRecScanKeepPage = 0x8;  // leave the page held (see REC_next)

// Fetches record access->number (its data page for writing when the access
// has RAF_FOR_UPDATE) and chooses the version the transaction sees.  With a
// pool the version is materialised into access->record and the page
// released; without one the page stays held in access->window for the
// caller to release.  Counts an indexed read.  False: no visible version
// (nothing held).  stream: the record stream of the request reading (kept
// for the callers that name one; not used here yet).
bool REC_get(EngineContext* context, RecordAccess* access, int stream, TransactionRecord* transaction,
             BlockPool* pool);

// Advances access to the next record (access->number -1 starts the walk;
// kRecScanBackward walks back) that has a version the transaction sees;
// materialises it with a pool as REC_get does.  Counts a sequential read.
// False at the end of the relation, nothing held.
//
// kRecScanKeepPage (forward, with a pool, reading for reading): a version
// read whole from its page at the first look, as most are, leaves that page
// held and sets RAF_PAGE_KEPT, so that a caller that rejects the record
// without leaving the engine goes on to the next one with the page still
// held (the next REC_next with the flag).  The caller releases a kept page
// itself (REC_release_kept_page) before anything else may fetch a page,
// wait, or give the engine up.
bool REC_next(EngineContext* context, RecordAccess* access, int stream, TransactionRecord* transaction,
              BlockPool* pool, uint16_t scan_flags);

// Whether the transaction sees the writer of the version at hand as
// committed by what it knows without TRN_state_of: a writer below its
// oldest interesting transaction (or 0), or the writer access last saw
// committed for this same transaction (a committed writer never changes
// state).  False: ask TRN_state_of.  Never true while a transaction is
// precommitted, nor for the transaction's own versions.
[[gnu::always_inline]] inline bool REC_writer_known_committed(const DatabaseRecord* database,
                                                              const TransactionRecord* transaction,
                                                              const RecordAccess* access) {
    const int32_t writer = access->transaction;
    const int32_t reader = transaction->number;
    return writer != reader && !TRN_any_precommitted(database) &&
           (writer == 0 || writer < transaction->oldest ||
            (writer == access->committed_writer && reader == access->committed_reader));
}

// REC_next's step past a version the scan read on its held page and let go
// of without leaving the engine: the version at hand (its page held) is
// judged the general way and read, or the walk goes on.  Out of line.
bool REC_next_after_held_line(EngineContext* context, RecordAccess* access, TransactionRecord* transaction,
                              BlockPool* pool, uint16_t scan_flags);

// REC_next, with the common step of a scan that keeps its page inline: the
// next line of the held page whose primary version is plainly visible (a
// writer known committed, not deleted, damaged or stale, and no back
// version the transaction may need) is read on the page as far as its
// prefix and the page stays kept.  Every other case is REC_next's.
[[gnu::always_inline]] inline bool REC_next_on_kept_page(EngineContext* context, RecordAccess* access,
                                                         TransactionRecord* transaction, BlockPool* pool,
                                                         uint16_t scan_flags) {
    if ((access->access_flags & (RAF_PAGE_KEPT | RAF_FOR_UPDATE)) != RAF_PAGE_KEPT ||
        (scan_flags & ~kRecScanLarge) != kRecScanKeepPage || !pool)
        return REC_next(context, access, 0, transaction, pool, scan_flags);
    if (scan_flags & kRecScanLarge)
        access->window.flags |= WIN_LARGE_SCAN;
    access->access_flags &= static_cast<uint16_t>(~(RAF_PAGE_KEPT | RAF_PREFIX));
    if (!DPG_next_on_held_page(context, access))
        return REC_next(context, access, 0, transaction, pool, scan_flags);
    access->prior = nullptr;  // a primary version is never a differences version
    const DatabaseRecord* database = context->database;
    const int32_t writer = access->transaction;
    if (writer >= 0 && writer <= database->next_transaction &&
        !(access->flags & (RECF_DELETED | RECF_DAMAGED | RECF_STALE)) &&
        (!access->back_page || writer >= transaction->oldest_snapshot) &&
        REC_writer_known_committed(database, transaction, access) && REC_read_version_prefix(context, access, pool)) {
        access->access_flags |= RAF_PAGE_KEPT;
        REC_count_operation(context, kRecCountSequentialRead, access->relation, false);
        return true;
    }
    return REC_next_after_held_line(context, access, transaction, pool, scan_flags);
}

// Releases the page REC_next kept (RAF_PAGE_KEPT); nothing when none is
// kept.  After an error (whose raising dropped the thread's latches) it
// only forgets the page.
void REC_release_kept_page(EngineContext* context, RecordAccess* access);

// access is positioned on the primary version of its record (its page held).
// Positions it on the version the transaction sees: true with that
// version's page held, false (nothing held) when there is none.  Dead
// versions met may be backed out, and garbage purged or expunged, on the
// way (the attachment's flags decide).  wait makes a read-committed reader
// wait for active writers even when it reads record versions.  pool is
// used for the images of newer versions that differences apply to (null:
// the database's permanent pool).
bool REC_choose_version(EngineContext* context, RecordAccess* access, int stream, TransactionRecord* transaction,
                        BlockPool* pool, bool wait);

// Whether the record holding a duplicate index key is alive (used while a
// unique index meets a duplicate).  flag: the answer, inverted, when the
// writer's state cannot be decided.  Nothing is held afterwards.
bool REC_check_duplicate(EngineContext* context, RecordAccess* access, TransactionRecord* transaction,
                         BlockPool* pool, bool flag);

}  // namespace Kolvane
