// data_page_format.h: the data page (RecordPage) as it lies on disk: its
// line array, the stored record, fragment and blob headers, the record
// flags, and the check every data page read from disk passes.
#pragma once

// RecordPage (type 5):
//   offset  size       field
//     0     16         PageHeader; flags kDpgFragmentPage 0x01 (not listed on a
//                      pointer page), kDpgPageFull 0x02, kDpgPageLarge 0x04
//                      (holds records that own other pages)
//    16      4         sequence = pointer page sequence * D + slot (0 on fragment pages)
//    20      2         relation id
//    22      2         line count
//    24      4 * count lines {u16 offset of the record, u16 length}; offset 0 = empty
//   ...                free space; records packed from the end of the page down,
//                      each on a 4-byte boundary
// S = (page size - 28) / 17 line slots; record number n = line + S * page
// sequence: data page sequence n / S, pointer page (n / S) / D, slot
// (n / S) % D, line n % S.
//
// StoredRecordHeader (at a line's offset):
//   offset  size  field
//     0      4    transaction that wrote the version (signed)
//     4      4    page of the back version (0: none)
//     8      2    line of the back version
//    10      2    RecordFlags
//    12      1    format number
//    13           compressed data
// With RECF_CONTINUED (StoredContinuedHeader) the header is 22 bytes: 13..15
// unused, 16 s32 page of the continuing fragment, 20 u16 its line, data from
// 22.  A fragment (RECF_FRAGMENT) has the same form (22 bytes when it is
// continued itself, else 13), its transaction, back and format fields
// meaningless.
//
// StoredBlobHeader (RECF_BLOB):
//   offset  size  field
//     0      4    lead page (s32)
//     4      4    highest page sequence (s32)
//     8      2    longest segment
//    10      2    flags: RECF_BLOB, + RECF_DIFFERENCES stream blob, + RECF_BIG own pages
//    12      1    level: 0 data here, 1 list of blob pages, 2 list of page-list pages
//    13      3    unused
//    16      4    segment count (s32)
//    20      4    total length (s32)
//    24      2    sub-type
//    26      2    unused
//    28           the data (level 0) or the page numbers (s32 each)
//
//
// The routines that read and change data pages are in
// engine/storage/records/data_page.h.

#include <cstddef>
#include <cstdint>

#include "engine/storage/pages/page_header.h"

namespace Kolvane {

// RecordFlags: stored at offset 10 of every record header.
inline constexpr uint16_t RECF_DELETED = 0x1;       // deleted stub
inline constexpr uint16_t RECF_OLD_VERSION = 0x2;   // a back version
inline constexpr uint16_t RECF_FRAGMENT = 0x4;      // the tail of a record, not a version
inline constexpr uint16_t RECF_CONTINUED = 0x8;     // the data continues in a fragment
inline constexpr uint16_t RECF_BLOB = 0x10;         // a blob record (StoredBlobHeader)
inline constexpr uint16_t RECF_DIFFERENCES = 0x20;  // data = differences to the newer version
inline constexpr uint16_t RECF_BIG = 0x40;          // owns pages of its own (fragments, blob pages)
inline constexpr uint16_t RECF_DAMAGED = 0x80;
inline constexpr uint16_t RECF_STALE = 0x100;       // replaced in place by another transaction

// Data page flags.
inline constexpr uint8_t kDpgFragmentPage = 0x01;
inline constexpr uint8_t kDpgPageFull = 0x02;
inline constexpr uint8_t kDpgPageLarge = 0x04;

#pragma pack(push, 1)

struct RecordPageLine {
    uint16_t offset;  // 0: empty line
    uint16_t length;
};

struct RecordPage {
    PageHeader page;
    uint32_t sequence;
    uint16_t relation;
    uint16_t count;
    // count RecordPageLine entries follow (lines())

    RecordPageLine* lines() { return reinterpret_cast<RecordPageLine*>(reinterpret_cast<uint8_t*>(this) + 24); }
    const RecordPageLine* lines() const {
        return reinterpret_cast<const RecordPageLine*>(reinterpret_cast<const uint8_t*>(this) + 24);
    }
};

struct StoredRecordHeader {
    int32_t transaction;
    int32_t back_page;
    uint16_t back_line;
    uint16_t flags;
    uint8_t format;
};

struct StoredContinuedHeader {
    int32_t transaction;
    int32_t back_page;
    uint16_t back_line;
    uint16_t flags;
    uint8_t format;
    uint8_t unused[3];
    int32_t fragment_page;
    uint16_t fragment_line;
};

struct StoredBlobHeader {
    int32_t lead_page;
    int32_t highest_sequence;
    uint16_t longest_segment;
    uint16_t flags;
    uint8_t level;
    uint8_t unused1[3];
    int32_t segment_count;
    int32_t length;
    uint16_t sub_type;
    uint16_t unused2;
};

#pragma pack(pop)

static_assert(sizeof(RecordPageLine) == 4);
static_assert(sizeof(RecordPage) == 24);
static_assert(offsetof(RecordPage, sequence) == 16 && offsetof(RecordPage, relation) == 20 &&
              offsetof(RecordPage, count) == 22);
static_assert(sizeof(StoredRecordHeader) == 13);
static_assert(offsetof(StoredRecordHeader, back_page) == 4 && offsetof(StoredRecordHeader, back_line) == 8 &&
              offsetof(StoredRecordHeader, flags) == 10 && offsetof(StoredRecordHeader, format) == 12);
static_assert(sizeof(StoredContinuedHeader) == 22);
static_assert(offsetof(StoredContinuedHeader, fragment_page) == 16 &&
              offsetof(StoredContinuedHeader, fragment_line) == 20);
static_assert(sizeof(StoredBlobHeader) == 28);
static_assert(offsetof(StoredBlobHeader, highest_sequence) == 4 && offsetof(StoredBlobHeader, longest_segment) == 8 &&
              offsetof(StoredBlobHeader, flags) == 10 && offsetof(StoredBlobHeader, level) == 12 &&
              offsetof(StoredBlobHeader, segment_count) == 16 && offsetof(StoredBlobHeader, length) == 20 &&
              offsetof(StoredBlobHeader, sub_type) == 24);

inline constexpr uint16_t kDpgRecordHeaderSize = 13;     // sizeof(StoredRecordHeader)
inline constexpr uint16_t kDpgContinuedHeaderSize = 22;  // sizeof(StoredContinuedHeader)
inline constexpr uint16_t kDpgBlobHeaderSize = 28;       // sizeof(StoredBlobHeader)
inline constexpr uint16_t kDpgMinRecordData = 9;         // shortest data part of a version
inline constexpr uint16_t kDpgLineArray = 24;            // first line entry
// Corruption number of a line that reaches outside its page.
inline constexpr int kDpgDamagedLine = 260;

// Whether a data page image keeps its line array and every record inside
// the page (each record long enough for its header).  The page cache asks
// this of every data page it reads from disk, so the routines here never
// read outside a page whatever the disk holds.
bool DPG_page_image_sound(const uint8_t* page, uint32_t page_size);

// Whether line entry of a page whose line array ends at lines_end keeps its
// record inside the page, with room for the record's header.  Inline: every
// record a scan reads is checked.
inline bool DPG_line_sound(const uint8_t* page, uint32_t page_size, uint32_t lines_end, const RecordPageLine& entry) {
    if (entry.offset < lines_end || uint32_t{entry.offset} + entry.length > page_size ||
        entry.length < kDpgRecordHeaderSize)
        return false;
    const auto* stored = reinterpret_cast<const StoredRecordHeader*>(page + entry.offset);
    return !(stored->flags & RECF_CONTINUED) || entry.length >= kDpgContinuedHeaderSize;
}

}  // namespace Kolvane
