// array_slice.h: arrays and their slices: reading the description an array
// blob opens with, reading and writing rectangular slices through the
// slice description language, single elements for expressions, and the
// arrays a transaction writes before a record takes them.
#pragma once

// A put-slice writes into an array block (ArraySlice) of its transaction,
// id {0, its number}; a record that takes the id stores the array as a new
// stream blob (BLOB_store, blob.h): its description, then its elements up
// to the highest byte written.  Elements between what was written are
// zero; elements above the highest byte written are not stored: a single
// element read there reads as zeros, a slice over them leaves the caller's
// buffer as it was.
//
// The description of a field's arrays comes from its definition, which the
// metadata cache holds: it reaches this level through the installed field
// routine (BLOB_install_array_field); without one every put-slice fails
// with message 197.  The relation a put-slice names is found through the
// installed relation routine (BLOB_install_array_relation), which loads it
// when no attachment has named it yet; without one only the relations
// already in the database's vector are searched.  A new array takes the field's description; an array
// the id names (a stored blob of any relation, or an array block of the
// transaction) is written only when its description is the field's (same
// element type, dimensions, bounds, strides and lengths), else the
// put-slice fails with invalid_array_id before anything is written.  A
// put-slice that fails part way keeps the elements it wrote.
//
// The walks of both directions stay inside the array's elements and the
// caller's buffer (a null buffer holds nothing) and are bounded in their
// work; they count the context's quantum down and meet the reschedule
// point, where a cancel is thrown (slice_language.h).
//
// Failures: invalid_array_id, invalid_dimension, out_of_bounds,
// invalid_sdl, datnotsup, virmemexh, db_corrupt with message 193 (a
// description shorter than one dimension: the database is not marked
// bugchecked, since any client may write such a blob) or 201 (a description
// whose fields disagree), messages 196 (no such relation), 197 (no such
// field), 198 (an element outside the array's data).

#include <cstdint>

#include "engine/storage/blobs/array_description.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/blobs/slice_language.h"

namespace Kolvane {

// Opens the array blob of id and reads its description into *description.
BlobHandle* BLOB_open_array(EngineContext* context, TransactionRecord* transaction, const BlobId& id,
                            ArrayDescription* description);

// Reads the slice sdl describes (parameters: up to kSliceMaxParameters bytes
// of s32 variables) into slice (slice_length bytes) -> bytes moved.
uint32_t BLOB_get_slice(EngineContext* context, TransactionRecord* transaction, const BlobId& id, const uint8_t* sdl,
                        uint32_t sdl_length, uint32_t parameter_length, const uint8_t* parameters,
                        uint32_t slice_length, uint8_t* slice);

// Writes the slice into the array of *id (a stored array, an array block of
// the transaction, or the null id: a new array of the field) -> *id the
// temporary id of the array block.
void BLOB_put_slice(EngineContext* context, TransactionRecord* transaction, BlobId* id, const uint8_t* sdl,
                    uint32_t sdl_length, uint32_t parameter_length, const uint8_t* parameters, uint32_t slice_length,
                    const uint8_t* slice);

// One element of the array at subscripts, copied into buffer (at least the
// element's length) -> its descriptor (address: buffer).
ValueDescriptor BLOB_get_array_element(EngineContext* context, TransactionRecord* transaction, const BlobId& id,
                                       int count, const int32_t* subscripts, uint8_t* buffer, uint32_t buffer_length);

// Frees an array block and unlinks it from its transaction.
void BLOB_free_array(ArraySlice* array);

// The description of an array field: fills *description and -> true, or
// false when relation has no such array field (by id when field_id >= 0,
// else by name).
using ArrayFieldRoutine = bool (*)(EngineContext* context, RelationBlock* relation, int32_t field_id,
                                   const char* field_name, ArrayDescription* description);
void BLOB_install_array_field(ArrayFieldRoutine routine);  // null: none

// The relation of id (when relation_id >= 0, else of name), loaded when it
// is not yet known, or null when there is none.
using ArrayRelationRoutine = RelationBlock* (*)(EngineContext* context, int32_t relation_id, const char* relation_name);
void BLOB_install_array_relation(ArrayRelationRoutine routine);  // null: none

}  // namespace Kolvane
