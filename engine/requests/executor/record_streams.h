// record_streams.h: opening, fetching from and closing the record sources
// of a request (RSE_open, RSE_get_record, RSE_close): scans, index
// retrievals and walks, filters, FIRST and SKIP, joins, unions, aggregates
// and stored procedures.
#pragma once

// The entry points are implemented in record_sources.cpp (with the
// relation retrievals in retrieval_streams.cpp, the joins in
// join_streams.cpp and the procedure source in procedure_stream.cpp); the statistics module that the aggregate source
// uses reads its sub-streams through this header.
//
// Each source keeps its working storage at its impure offset
// (stream_state.h) and delivers its rows into the record accesses of the
// request's streams (KEX_REQ::record_access), where field nodes read them.
//
// Life of a source: closed -> open, first fetch pending (RSE_open) ->
// delivering rows -> (singular sources) at end after the one row ->
// closed (RSE_close).  Reopening starts from scratch; closing a source that
// is not open does nothing, and a fetch from it delivers nothing.
//
// Every fetch counts the thread's quantum down and, when it runs out, runs
// the engine's reschedule point (which may raise cancellation or shutdown).
// A request marked aborted, or one without a transaction, gets no row.
//
// Kinds (StreamKind): boolean filter, cross join, FIRST, SKIP, indexed
// retrieval, sequential scan, union, aggregate, navigational walk, outer
// join (join_streams.h), stored procedure (procedure_stream.h), sort
// (sort_streams.h), merge join (merge_streams.h).  The external-table kinds
// are refused with `wish_list`; an unknown kind is bugcheck 166.
//
// Singular sources (kSourceSingular): after the first row the source looks
// for a second one with the first row's records saved; a second row is
// `sing_select_err`, otherwise the first row stands and the source is at
// end.  A saved record that no longer fits its stream's buffer is bugcheck
// 284.
//
// Errors: FIRST or SKIP below 0 are `bad_limit_param` / `bad_skip_param`;
// errors of the storage layer (lock conflicts, cancellation) pass through.

#include <cstdint>

#include "engine/requests/compiler/stream_block.h"
#include "engine/requests/executor/stream_state.h"

namespace Kolvane {

// Opens the source and what it needs below it.
void RSE_open(EngineContext* context, StreamBlock* source);

// -> true when a row was delivered (the streams' record accesses hold it).
// While it runs the request's row-counting flag (REQ_flag_row_count) is
// cleared, so sub-streams fetched meanwhile are not counted; a row it
// delivers with the flag set counts in RequestRunTime::records_selected.
// A source with kSourceLock claims its relations for writing and makes
// every record of the row the transaction's own (REC_lock_current_version);
// a record that went meanwhile is passed over.
bool RSE_get_record(EngineContext* context, StreamBlock* source, FetchDirection direction = FetchDirection::next);

// Closes the source and everything under it; a source not open is left.
void RSE_close(EngineContext* context, StreamBlock* source);

// Installs the request evaluator as the index layer's reader of record
// fields, bound values and record bitmaps (record_keys.h).  The indexed
// and navigational sources do it at their first open; start-up may call
// it earlier.  Repeated calls do nothing more.
void RSE_install_index_evaluator();

// The missing value of a field of an external file's relation (a literal;
// other expressions are not read there) -> true with *value set.
bool RSE_external_missing_value(EngineContext* context, const FieldBlock* field, ValueDescriptor* value);

}  // namespace Kolvane
