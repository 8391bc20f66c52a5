// index_root.h: a relation's index root page (the directory of its indices)
// and the in-memory IndexDescription read from its slots; reserving,
// filling, dropping and compacting slots.
#pragma once

// IndexDirectoryPage (page type PT_INDEX_ROOT, little-endian, packed):
//   offset  size     field
//   0       16       PageHeader, type 6
//   16      2        relation id
//   18      2        slot count (slots in use or ever used; never decreases)
//   20      12 each  slot n at 20 + 12 n
// IndexRootSlot (12 bytes):
//   0       4        root page of the B-tree; 0 = free or being built
//   4       4        being built (IDXF_IN_PROGRESS): creating transaction or 0;
//                    built: the selectivity as a 32-bit IEEE float
//   8       2        offset from the page start of the key descriptors
//   10      1        segment count
//   11      1        flags (IDXF_)
// IndexKeyDescriptor (4 bytes per segment, a slot's segments contiguous and
// in order): u16 field id, u16 key type.  Descriptor blocks are stored from
// the page end downward; the slot array grows upward from offset 20.
//
// Invariants: a slot is free when its root is 0 and IDXF_IN_PROGRESS is
// clear; the index id of an index is its slot number; at most
// kMaxIndexSlots slots; every in-use or in-progress slot's descriptor block
// lies between the end of the slot array and the page end, and no two
// blocks overlap.  A page read from disk is checked against these
// (BTX_root_page_sound) before any slot is used.

#include <cstddef>
#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/pages/page_header.h"

namespace Kolvane {

inline constexpr uint8_t IDXF_UNIQUE = 0x01;
inline constexpr uint8_t IDXF_DESCENDING = 0x02;
inline constexpr uint8_t IDXF_IN_PROGRESS = 0x04;
inline constexpr uint8_t IDXF_FOREIGN = 0x08;
inline constexpr uint8_t IDXF_PRIMARY = 0x10;

inline constexpr uint16_t kMaxIndexSlots = 64;
// Corruption number raised for a damaged index root or B-tree page.
inline constexpr int kBtxCorruption = 204;
inline constexpr uint16_t kMaxIndexSegments = 16;

#pragma pack(push, 1)
struct IndexRootSlot {
    uint32_t root;
    uint32_t transaction_or_selectivity;
    uint16_t descriptor_offset;
    uint8_t segment_count;
    uint8_t flags;
};
struct IndexKeyDescriptor {
    uint16_t field_id;
    uint16_t key_type;
};
struct IndexDirectoryPage {
    PageHeader header;
    uint16_t relation_id;
    uint16_t slot_count;
    // IndexRootSlot slots[slot_count] follow
};
#pragma pack(pop)
static_assert(sizeof(IndexRootSlot) == 12);
static_assert(sizeof(IndexKeyDescriptor) == 4);
static_assert(sizeof(IndexDirectoryPage) == 20);
static_assert(offsetof(IndexDirectoryPage, slot_count) == 18);
static_assert(offsetof(IndexRootSlot, descriptor_offset) == 8);

inline constexpr size_t kIndexRootSlotsOffset = sizeof(IndexDirectoryPage);

// One index as the engine works with it (in memory only: the list pointers
// follow the real pointer width).
struct IndexDescription {
    int32_t root = 0;
    float selectivity = 0.0f;
    uint8_t id = 0;
    uint8_t flags = 0;          // IDXF_, as stored
    uint8_t runtime_flags = 0;  // 0 when read from the page
    uint8_t partner_index = 0;  // foreign key: the index it refers to
    uint16_t partner_relation = 0;
    uint16_t segment_count = 0;         // 1 to kMaxIndexSegments
    void* foreign_relations = nullptr;  // primary/unique: referring keys (metadata cache)
    void* foreign_indices = nullptr;
    void* foreign_partners = nullptr;
    IndexKeyDescriptor segments[kMaxIndexSegments]{};
};

// ---- the page image (no cache; pure) ----

// True when a root page image of page_size bytes keeps the invariants above.
bool BTX_root_page_sound(const uint8_t* page, uint32_t page_size);

// Slot n of a sound page, or null when n is not below the slot count.
IndexRootSlot* BTX_root_slot(uint8_t* page, uint16_t n);

// False when n is not below the slot count or slot n's root is 0; else
// fills description from the slot.
bool BTX_slot_description(const uint8_t* page, IndexDescription* description, uint16_t n);

// The answer of reserving a slot in an image.
enum class SlotReservation { reserved, too_many, page_full };

// Reserves a slot in the image (compacting it once when its descriptor
// space is used up) for description; sets description->id.  Nothing is
// changed unless the answer is reserved.
SlotReservation BTX_reserve_slot_in_page(uint8_t* page, uint32_t page_size, IndexDescription* description,
                                         uint32_t transaction);

// Moves the descriptor blocks of every in-use or in-progress slot to the page
// end, in slot order -> the new low-water mark.  Free slots lose theirs.
uint16_t BTX_compact_root(uint8_t* page, uint32_t page_size);

// ---- through the page cache ----

// Fetches the relation's index root page for reading into window -> the
// page, or null when the relation has no root page.
IndexDirectoryPage* BTX_fetch_root(EngineContext* context, PageWindow* window, RelationBlock* relation, int level = 3);

// Fills descriptions (room for kMaxIndexSlots) with every index in use, in
// slot order -> their number (0 without a root page).
uint16_t BTX_index_descriptions(EngineContext* context, RelationBlock* relation, IndexDescription* descriptions);

// The answer of looking an index up.
enum class IndexLookup { found, missing };
IndexLookup BTX_lookup_description(EngineContext* context, RelationBlock* relation, uint16_t n,
                                   IndexDescription* description);

// Reserves a slot for a new index (IDXF_IN_PROGRESS, transaction noted);
// raises no_meta_update with max_idx (64) or index_root_page_full, the
// page unchanged.
void BTX_reserve_slot(EngineContext* context, RelationBlock* relation, uint32_t transaction,
                      IndexDescription* description);

// Stores a built tree's root and selectivity in slot n and clears
// IDXF_IN_PROGRESS; also the root change of a tree that grew or shrank
// (selectivity left as it is when keep_selectivity).
void BTX_store_root(EngineContext* context, RelationBlock* relation, uint16_t n, int32_t root, float selectivity,
                    bool keep_selectivity = false);

// Frees slot n (root and flags 0; count, offset and second word stay)
// -> the old root page (0 when there was none); the caller frees the tree.
int32_t BTX_clear_slot(EngineContext* context, RelationBlock* relation, uint16_t n);

}  // namespace Kolvane
