// blob_page_format.h: the blob page (BlobPage) as it lies on disk: a data
// page of a blob of level 1 or 2, or a level-2 blob's page of page numbers.
#pragma once

// BlobPage (type PT_BLOB 8; little-endian):
//   offset  size  field
//     0     16    PageHeader; flags kBlobPointerPage 0x01 = a page of page numbers
//    16      4    lead page of the blob (its first data page)
//    20      4    sequence of this data page within the blob (0 based)
//    24      2    length: bytes used from offset 28
//    26      2    unused
//    28     ...   data bytes; in a page of page numbers: s32 data page numbers
// Invariants: length <= page size - 28; a data page of sequence s is
// listed at entry s of a level-1 blob's record, or at entry s % P of the
// page of page numbers s / P of a level-2 blob (P = (page size - 28) / 4);
// the blob record is written after every page it lists, a page of page
// numbers after every data page it lists.

#include <cstddef>
#include <cstdint>

#include "engine/storage/pages/page_header.h"

namespace Kolvane {

inline constexpr uint8_t kBlobPointerPage = 0x01;
inline constexpr uint16_t kBlobPageHeaderSize = 28;  // data from here

#pragma pack(push, 1)
struct BlobPage {
    PageHeader page;
    int32_t lead_page;
    int32_t sequence;
    uint16_t length;
    uint16_t unused;
};
#pragma pack(pop)

static_assert(sizeof(BlobPage) == kBlobPageHeaderSize);
static_assert(offsetof(BlobPage, lead_page) == 16 && offsetof(BlobPage, sequence) == 20 &&
              offsetof(BlobPage, length) == 24);

}  // namespace Kolvane
