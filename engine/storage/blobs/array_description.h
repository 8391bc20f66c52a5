// array_description.h: the description an array blob opens with
// (ArrayDescription), its one codec to and from bytes (shared by array blobs
// and the catalogue's field descriptions), and the block of an array being
// written by put-slice (ArraySlice).
#pragma once

// An array is a stream blob: the description (its `length` bytes), then
// the elements in row-major order.  ArrayDescription (little-endian):
//   offset  size  field
//     0      1    version (1)
//     1      1    dimensions (1 to 16)
//     2      2    struct elements (1)
//     4      2    element length in bytes
//     6      2    length of this description: 16 + 24 x dimensions
//     8      4    number of elements (s32)
//    12      4    total length of the elements in bytes (s32)
//    16     24    per dimension: the element's 12-byte stored descriptor
//                 (stored_descriptor.h; the first dimension's gives the
//                 element type), s32 stride (elements from one subscript
//                 to the next), s32 lower bound, s32 upper bound
// A description shorter than 40 bytes (one dimension) is damage of that
// blob (db_corrupt, message 193), not a bugcheck: its bytes may come from a
// client.

#include <cstddef>
#include <cstdint>

#include "engine/data/values/stored_descriptor.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

struct BlobHandle;  // blob.h

inline constexpr int kArrayMaxDimensions = 16;
inline constexpr uint16_t kArrayHeadLength = 16;
inline constexpr uint16_t kArrayDimensionLength = 24;
inline constexpr uint16_t kArrayShortestDescription = kArrayHeadLength + kArrayDimensionLength;

#pragma pack(push, 1)
struct ArrayDimension {
    StoredDescriptor descriptor;
    int32_t stride;
    int32_t lower;
    int32_t upper;
};

struct ArrayDescription {
    uint8_t version;
    uint8_t dimensions;
    uint16_t struct_count;
    uint16_t element_length;
    uint16_t length;
    int32_t count;
    int32_t total_length;
    ArrayDimension dimension[kArrayMaxDimensions];
};
#pragma pack(pop)

static_assert(sizeof(ArrayDimension) == kArrayDimensionLength);
static_assert(offsetof(ArrayDescription, element_length) == 4 && offsetof(ArrayDescription, length) == 6 &&
              offsetof(ArrayDescription, count) == 8 && offsetof(ArrayDescription, total_length) == 12 &&
              offsetof(ArrayDescription, dimension) == kArrayHeadLength);
static_assert(sizeof(ArrayDescription) == kArrayHeadLength + kArrayMaxDimensions * kArrayDimensionLength);

// The length of the description of an array of dimensions dimensions.
inline constexpr uint16_t ARRAY_description_length(int dimensions) {
    return static_cast<uint16_t>(kArrayHeadLength + kArrayDimensionLength * (dimensions < 1 ? 1 : dimensions));
}

// Writes description as bytes, field by field in the layout above
// (description.length bytes: 16 + 24 x dimensions, at least one dimension;
// bytes must hold that many).  -> the length written.
uint16_t ARRAY_encode_description(const ArrayDescription& description, uint8_t* bytes);

// Reads a description from length bytes: the head, then as many dimensions
// as the bytes and the head's length both hold (at most 16); the rest stays
// zero.  The caller checks what it read.
ArrayDescription ARRAY_decode_description(const uint8_t* bytes, size_t length);

// Block type of an array block.
inline constexpr int16_t kArraySliceType = 27;

// An array being written by put-slice, in its transaction's pool and list.
struct ArraySlice {
    uint8_t* data = nullptr;     // total_length bytes of elements
    BlobHandle* blob = nullptr;  // the blob it was read from (null: none)
    TransactionRecord* transaction = nullptr;
    ArraySlice* next = nullptr;            // next array of the transaction
    EngineRequestHead* request = nullptr;  // the request that stored it
    int32_t effective_length = 0;          // bytes of elements written so far (the high-water mark)
    uint32_t number = 0;                   // its temporary id {0, number}
    uint32_t stored_relation = 0;          // the stored array it came from (0: a new one)
    uint32_t stored_number = 0;
    ArrayDescription description{};
};

}  // namespace Kolvane
