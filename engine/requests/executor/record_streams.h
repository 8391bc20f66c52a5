// record_streams.h: opening, fetching from and closing the record sources
// of a request (RSE_open, RSE_get_record, RSE_close) for the kinds the
// compiler's stand-in optimizer makes: sequential scans, boolean filters
// and cross joins.
#pragma once

// Every source keeps a flags word at its impure offset (SourceImpure):
// open, first fetch pending.  A sequential scan fills the record access of
// its stream (KEX_REQ::record_access) with each record the request's
// transaction sees, materialised in the request's pool; the relation is
// claimed for reading when the scan opens.  A cross join runs an odometer
// over its sub-sources, the last (flag kSourceCrossFirst: the first) moving
// fastest.  A boolean filter delivers the rows of its source for which the
// boolean is true; under a quantified predicate (REQ_ANY, REQ_ALL with
// REQ_NOT_QUANTIFIED) it searches as the predicate needs (record_streams.cpp
// says how).
//
// Kinds not listed above are refused with `wish_list`; a fetch from a
// source that is not open delivers nothing.  Errors of the storage layer
// pass through unchanged.

#include <cstdint>

#include "engine/requests/compiler/stream_block.h"

namespace Kolvane {

// Fetch directions.  Only the scans honour prior and current; the other
// kinds always move forward.
enum class FetchDirection : int { next = 0, prior = 1, current = 2 };

// Source flags (SourceImpure::flags).
inline constexpr uint32_t kRsbFirst = 0x1;  // first fetch pending
inline constexpr uint32_t kRsbOpen = 0x8;
inline constexpr uint32_t kRsbSingularProbe = 0x80;
inline constexpr uint32_t kRsbSingularEnd = 0x100;

// Cross join: advance the first sub-source instead of the last.
inline constexpr uint16_t kSourceCrossFirst = 0x8;

struct SourceImpure {
    uint32_t flags = 0;
    uint32_t spare = 0;
};

// Opens the source and what it reads from.
void RSE_open(EngineContext* context, StreamBlock* source);

// -> true when a row was delivered (the streams' record accesses hold it).
bool RSE_get_record(EngineContext* context, StreamBlock* source, FetchDirection direction = FetchDirection::next);

// Closes the source and everything under it; a source not open is left.
void RSE_close(EngineContext* context, StreamBlock* source);

}  // namespace Kolvane
