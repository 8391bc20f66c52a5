// procedure_stream.h: the stored procedure record source: an instance of
// the procedure's request run in the caller's transaction, each output
// message it sends becoming one row of the procedure's stream.
#pragma once

// The source (StreamBlock kind procedure): stream, procedure (the parser's
// BlrProcedure, whose block is the procedure cache's), argument 0 the list
// of input assignments (node_list of node_assignment into the caller's
// input message, or null), argument 1 that input message (node_message, or
// null when the procedure takes no input).  The procedure's compiled body
// comes from its block through the compiler's procedure seam.
//
// Open: the stream's record buffer is released; an instance of the body
// is taken for the attachment (EXE_find_request: more than kExeMaxClones is
// `req_max_clones_exceeded`); the input assignments run in the caller's
// request (its operation word kept as it was); the instance starts in the
// caller's transaction and is sent message 0 when the procedure has
// inputs.
//
// Fetch: message 1 is received into a buffer of its length + 8 bytes.  Its
// last field (SMALLINT) is the end flag: 0 means no more rows.  Every
// output parameter comes as a value and a SMALLINT null indicator: a
// non-zero indicator sets the field's null bit and clears the field (CHAR
// to blanks, CSTRING to an empty string, VARCHAR to length 0, others to
// zero bytes); else the value is copied, or converted when the message
// field and the record field differ in type, scale or character set.  The
// stream's record has the source's format, or one made from the output
// message (one field per output parameter) when the source has none.
//
// Close: the instance is unwound, its transaction cleared and its in-use
// mark removed (its attachment stays: the attachment's list of requests
// goes through it); the message buffer is freed.

#include "engine/requests/executor/stream_state.h"

namespace Kolvane {

void RSE_open_procedure(EngineContext* context, KEX_REQ* request, StreamBlock* source);
bool RSE_fetch_procedure(EngineContext* context, KEX_REQ* request, StreamBlock* source);
void RSE_close_procedure(EngineContext* context, KEX_REQ* request, StreamBlock* source);
// The format the source's rows have had in the stream's record, or null
// before its first fetch.
RecordFormat* RSE_procedure_record_format(KEX_REQ* request, const StreamBlock* source);

}  // namespace Kolvane
