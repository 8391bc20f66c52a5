// blob_entries.h: the engine entries of blobs and array slices: open and
// create with a blob parameter block, segments in and out, seek, close and
// cancel, and reading and writing an array slice.
#pragma once

// Every entry takes the caller's status vector (null: a local one).  A blob
// handle that is not a live blob is bad_segstr_handle; then the blob's
// attachment is checked and its transaction becomes the context's.  An
// entry that ends a blob (close, cancel) ends its handle and sets the
// caller's variable to 0 on success.  A transaction of another database
// is segstr_wrong_db.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/storage/blobs/blob.h"
#include "qvapi.h"

namespace Kolvane {

// Opens the blob *id names for reading; *blob must be 0 (else
// bad_segstr_handle) and gets the handle.  The user needs read access on
// the blob's relation.
QEL_STATUS ENG_open_blob2(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, EngineHandle* blob,
                          const BlobId* id, uint16_t bpb_length, const uint8_t* bpb);

// Creates a temporary blob of the transaction; *id gets its id.
QEL_STATUS ENG_create_blob2(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, EngineHandle* blob,
                            BlobId* id, uint16_t bpb_length, const uint8_t* bpb);

// Reads the next segment into buffer (buffer_length bytes); *length gets
// the bytes read.  At the blob's end: segstr_eof (335544367); a segment
// longer than the buffer: segment (335544366) with the buffer filled and
// the rest left for the next call.  Both keep *length.
QEL_STATUS ENG_get_segment(QEL_STATUS* status, EngineHandle blob, uint16_t* length, uint16_t buffer_length,
                           uint8_t* buffer);

QEL_STATUS ENG_put_segment(QEL_STATUS* status, EngineHandle blob, uint16_t length, const uint8_t* bytes);

// Stream blobs: moves the read position (mode 0 absolute, 1 relative, 2
// from the end); *position gets the new one.
QEL_STATUS ENG_seek_blob(QEL_STATUS* status, EngineHandle blob, int16_t mode, int32_t offset, int32_t* position);

// Close keeps a created blob as a temporary blob of its transaction and
// releases an opened one; cancel drops a created one.  Cancel of a null
// handle does nothing.
QEL_STATUS ENG_close_blob(QEL_STATUS* status, EngineHandle* blob);
QEL_STATUS ENG_cancel_blob(QEL_STATUS* status, EngineHandle* blob);

// Reads the slice of the array *id names into slice (slice_length bytes);
// *returned gets the bytes moved.  A null id fills the buffer with zeros
// and returns 0.
QEL_STATUS ENG_get_slice(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, const BlobId* id,
                         uint16_t sdl_length, const uint8_t* sdl, uint16_t parameter_length, const uint8_t* parameters,
                         uint32_t slice_length, uint8_t* slice, uint32_t* returned);

// Writes the slice into the array of *id, which gets the array's temporary
// id.
QEL_STATUS ENG_put_slice(QEL_STATUS* status, EngineHandle attachment, EngineHandle transaction, BlobId* id,
                         uint16_t sdl_length, const uint8_t* sdl, uint16_t parameter_length, const uint8_t* parameters,
                         uint32_t slice_length, const uint8_t* slice);

}  // namespace Kolvane
