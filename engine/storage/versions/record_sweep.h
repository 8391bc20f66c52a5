// record_sweep.h: collecting garbage over whole pages and relations: the
// noted pages the collector thread visits, every record of every relation
// for a sweep, and one record while an index is built.
#pragma once

// The collector (engine/storage/changes/garbage_collector.h) and the sweep
// (engine/storage/changes/sweep.h) read records with REC_next; reading
// lets REC_choose_version back out, purge and expunge what it meets, as
// the reader's attachment collects garbage itself (neither ATT_no_gc nor
// ATT_notify_gc).  A relation is counted as used while it is read
// (RelationBlock::use_count) and given back on every way out.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

// access is positioned on a record's primary version (page held): collects
// what it can of the record's garbage.  -> whether the record has a version
// to index (true for an attachment that collects nothing).  Nothing is
// held afterwards.
bool REC_garbage_collect(EngineContext* context, RecordAccess* access, TransactionRecord* transaction);

// The collector's transaction, made on first need by the caller's routine
// (started the first time, its oldest numbers refreshed later).
using GarbageTransactionRoutine = TransactionRecord* (*)(EngineContext* context, void* argument);

// One pass of the collector: for each relation in id order with a garbage
// bitmap that is not being deleted, takes each noted page sequence in
// ascending order out of the bitmap and reads that data page's records
// (collector scan); frees emptied bitmaps.  stop (may be null) is asked
// between pages.  -> whether any page was visited.
bool REC_collect_noted_garbage(EngineContext* context, GarbageTransactionRoutine transaction_for, void* argument,
                               bool (*stop)(EngineContext* context));

// Reads every record of every relation from id 1 with transaction (a large
// scan), refreshing its oldest snapshot from the database's after each
// record, so that garbage newer than the start becomes collectable.  The
// page lists are reloaded from RDB$PAGES first.  -> false without reading
// when the attachment collects nothing or hands garbage to the collector;
// true when every relation was read to its end.  Errors are raised.
bool REC_sweep_relations(EngineContext* context, TransactionRecord* transaction);

}  // namespace Kolvane
