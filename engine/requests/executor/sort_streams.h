// sort_streams.h: the sort record source: every row of its input put into
// the engine's sort at open, then delivered in key order with the values
// of each sorted record mapped back into the streams they came from.
#pragma once

// The source (StreamBlock kind sort): next = the input, argument 0 = the
// SortMap (sort_maps.h) that lays out its records.
//
// Open: the input is opened; a sort of the map's record length and keys
// begins (with the map's project flag, a second record with keys equal to
// another's is dropped); each input row fills one sort record: an item
// with an expression takes its value, a field item the field of its
// stream's current record, the record-number item the stream's record
// number and the stream-word item its transaction number.  A null value
// sets the item's null byte; text of a collated text type placed in the
// key area is stored as its collation key, so the sort orders by the
// collation.  Then the sort runs and, when rows came, every stream a field
// item fills gets a record buffer in its relation's latest format.
// When the input is a plain sequential scan and every item takes a field
// (or the record or transaction number) of its record as it is, nothing
// collated, the records are filled with the scan's data page still held
// from row to row, each value other than text copied as its field's bytes;
// the page is given up before a record whose format does not hold those
// fields with the items' types (such a record takes the general fill),
// before the sort writes a run, before a reschedule point, at the end and
// on any error.
//
// Fetch: the next sorted record, mapped back: items whose expression is
// not a plain field, and collation keys (the value travels in another
// item), are passed over; the record number and transaction number go into
// the stream's record access, which is marked to be fetched again before
// an update; every other field item sets the field's null bit, or moves
// its value into the field and clears the bit.  A stream an outer join
// nulled gets its record format back when a value is mapped into it; a
// row in which an outer join had nulled a stream carries that in the null
// byte of the stream's record number (which is never null otherwise), and
// sets the stream's format aside again when it comes back, so that a
// locking loop or a db-key does not take the record the stream last held
// for the row's own.
//
// Close: the sort is ended and the input closed.  A sort that failed
// half-way is ended before the error goes on, and so is one the
// attachment's purge released first (SORTER_end finds it no longer listed).
//
// The merge join reads its sort sources through the last two entries.

#include <cstdint>

#include "engine/requests/executor/stream_state.h"

namespace Kolvane {

void RSE_open_sort(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps);
bool RSE_fetch_sort(EngineContext* context, KEX_REQ* request, StreamBlock* source);
void RSE_close_sort(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps);

// The next record of an open sort source in key order (null at its end),
// not yet mapped; valid until the next call.
const uint8_t* RSE_next_sort_record(KEX_REQ* request, StreamBlock* source);

// The record the open sort source delivered last (mapped into its streams
// by the fetch that gave it), in the layout of its map; null before the
// first and after the last.  Valid until the source's next fetch.
const uint8_t* RSE_delivered_sort_record(KEX_REQ* request, const StreamBlock* source);

// Maps a record of the sort source's layout into its streams.
void RSE_map_sort_record(EngineContext* context, KEX_REQ* request, StreamBlock* source, const uint8_t* record);

}  // namespace Kolvane
