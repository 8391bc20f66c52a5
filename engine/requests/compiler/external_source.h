// external_source.h: the record source of a relation kept in an external
// file, made when a request is compiled: one forward read of the file.
#pragma once

// The source (StreamKind::external_file) carries the stream, its relation
// and the stream's alias path, and no arguments.  Its impure space holds
// the source's flags, the count of records read since it was opened and
// the 64-bit file position of the next record; the executor's external
// streams read and reset it.

#include <cstdint>

#include "engine/requests/compiler/stream_block.h"

namespace Kolvane {

// Bytes of a source's impure space: flags, count, 64-bit position.
inline constexpr uint32_t kExternalImpureSize = 16;

// A zeroed external-file source of the stream, from the context's default
// pool, with its impure space reserved in the request (at the request's
// impure size before the reservation, aligned for impure records).
StreamBlock* EXTF_make_stream(EngineContext* context, ParseScratch* scratch, uint8_t stream);

}  // namespace Kolvane
