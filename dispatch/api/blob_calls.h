// blob_calls.h: blobs through the dispatcher (declared in qvapi.h:
// qel_create_blob, qel_open_blob and their "2" forms, qel_get_segment,
// qel_put_segment, qel_seek_blob, qel_close_blob, qel_cancel_blob).
#pragma once

// Open and create try the implementation's entry that takes a blob
// parameter block first; when it has none (or it answers unavailable) the
// plain entry serves, but only when the block asks for no conversion (no
// target sub-type, or the source's).  A new blob handle is pushed on its
// database's blob list; close and cancel unlink and free it on success
// only.  Get segment hands the implementation exactly the caller's buffer
// length: a segment longer than that comes back as 335544366 (segment)
// with the part that fitted, the end of the blob as 335544367
// (segstr_eof), each with the status vector holding it.

#include "qvapi.h"
