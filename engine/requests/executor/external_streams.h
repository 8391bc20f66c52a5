// external_streams.h: reading a relation kept in an external file through
// its record source: opened at the file's start, read forward one record
// at a time into the stream's record buffer.
#pragma once

// The source's impure space (kExternalImpureSize bytes at its impure
// offset) holds its flags (the first word, as for every source), the count
// of records read since the open, which numbers the records, and the
// 64-bit file position of the next record.  A restart flag (kRsbRestart)
// reads from the start again.  The file is read forward only: a fetch of
// another direction, or of a request marked aborted, delivers nothing.

#include "engine/requests/compiler/stream_block.h"
#include "engine/requests/executor/stream_state.h"
#include "engine/requests/external/external_tables.h"

namespace Kolvane {

// Gives the stream a record buffer in the relation's current format (when
// it has none, or one of another format) and sets the file position to 0.
// A source whose relation has no open file is refused with `wish_list`.
void EXTF_open_stream(EngineContext* context, KEX_REQ* request, StreamBlock* source);

// Reads the next record into the stream's record access -> false at the end
// of the file.  missing gives a field's missing value (EXTF_get_record).
// File errors are raised as EXTF_get_record raises them.
bool EXTF_fetch_stream(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction,
                       ExternalMissingValue missing);

// Closing the source leaves the file open for the relation: nothing to do.
void EXTF_close_stream(StreamBlock* source);

}  // namespace Kolvane
