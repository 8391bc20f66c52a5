// pointer_page_format.h: the pointer pages that list a relation's data
// pages and the generator values pages as they lie on disk, with the fill
// bits of a pointer page slot.
#pragma once

// RelationPointerPage (type 4):
//   offset       size            field
//     0          16              PageHeader; flags kDpgLastPointer 0x01 = last of the relation
//    16           4              sequence of the pointer page within the relation (0, 1, ...)
//    20           4              next pointer page (0: none)
//    24           2              count: highest used slot + 1
//    26           2              relation id
//    28           2              lowest slot that may have room
//    30           2              unused
//    32           4 * D          data page of each slot (0: empty)
//    32 + 4 * D   ceil(D / 4)    two bits per slot s in byte s / 4 at bit 2 * (s % 4):
//                                the low one = data page full, the high one = it holds
//                                records that own other pages
// D = (8 * page size - 256) / 34.  Pointer page 0 takes at most D - 1 data
// pages, the others D.
//
// GeneratorValuesPage (type 9):
//   offset  size  field
//     0     16    PageHeader
//    16      4    sequence among the generator pages
//    20     12    unused
//    32           values: s64 each from structure version 10 on, else s32;
//                 (page size - 32) / 8 (or / 4) per page
// Generator g is on generator page g / per-page, slot g % per-page.  Values
// are added with wrap-around; a read never marks the page.
//
#include <cstddef>
#include <cstdint>

#include "engine/storage/pages/page_header.h"

namespace Kolvane {

inline constexpr uint8_t kDpgLastPointer = 0x01;

#pragma pack(push, 1)

struct RelationPointerPage {
    PageHeader page;
    uint32_t sequence;
    int32_t next;
    uint16_t count;
    uint16_t relation;
    uint16_t lowest_room;
    uint16_t unused;
    // D page numbers and then the fill bits follow (slots(), bits())

    int32_t* slots() { return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(this) + 32); }
    const int32_t* slots() const { return reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(this) + 32); }
    uint8_t* bits(uint16_t per_page) { return reinterpret_cast<uint8_t*>(slots() + per_page); }
    const uint8_t* bits(uint16_t per_page) const { return reinterpret_cast<const uint8_t*>(slots() + per_page); }
};

struct GeneratorValuesPage {
    PageHeader page;
    uint32_t sequence;
    uint8_t unused[12];
    // values from offset 32
};

#pragma pack(pop)

static_assert(sizeof(RelationPointerPage) == 32);
static_assert(offsetof(RelationPointerPage, sequence) == 16 && offsetof(RelationPointerPage, next) == 20 &&
              offsetof(RelationPointerPage, count) == 24 && offsetof(RelationPointerPage, relation) == 26 &&
              offsetof(RelationPointerPage, lowest_room) == 28);
static_assert(sizeof(GeneratorValuesPage) == 32 && offsetof(GeneratorValuesPage, sequence) == 16);

// Fill bits of a pointer page slot.
inline constexpr uint8_t kDpgSlotFull = 0x1;
inline constexpr uint8_t kDpgSlotLarge = 0x2;

inline uint8_t DPG_slot_bits(const RelationPointerPage* pointer, uint16_t per_page, uint16_t slot) {
    return (pointer->bits(per_page)[slot / 4] >> (2 * (slot % 4))) & 3;
}
inline void DPG_set_slot_bits(RelationPointerPage* pointer, uint16_t per_page, uint16_t slot, uint8_t bits) {
    uint8_t& byte = pointer->bits(per_page)[slot / 4];
    const int shift = 2 * (slot % 4);
    byte = static_cast<uint8_t>((byte & ~(3 << shift)) | ((bits & 3) << shift));
}

}  // namespace Kolvane
