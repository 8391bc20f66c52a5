// index_root.cpp: the index root page: slots and their descriptor blocks,
// descriptions read from them, reservation with one compaction, and the
// cache-level routines that fetch, change and release the page.
#include "engine/storage/index/index_root.h"

#include <cstring>
#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/records/data_page.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// Both overloads reinterpret the raw page bytes in place, so a write through the first one changes
// the page itself.
IndexDirectoryPage* directory(uint8_t* page) { return reinterpret_cast<IndexDirectoryPage*>(page); }
const IndexDirectoryPage* directory(const uint8_t* page) { return reinterpret_cast<const IndexDirectoryPage*>(page); }

// Slots are 12 bytes and start at offset 20, so slot 3 lies at 20 + 36 = 56. Nothing is checked
// here: n must be below the slot count of a page already found sound.
const IndexRootSlot* slot_at(const uint8_t* page, uint16_t n) {
    return reinterpret_cast<const IndexRootSlot*>(page + kIndexRootSlotsOffset + n * sizeof(IndexRootSlot));
}

// Both tests are needed: a reserved slot also has root 0 until its tree is stored, and only the
// flag keeps it from being handed out a second time.
bool slot_free(const IndexRootSlot& slot) { return slot.root == 0 && !(slot.flags & IDXF_IN_PROGRESS); }

size_t slots_end(uint16_t count) { return kIndexRootSlotsOffset + size_t{count} * sizeof(IndexRootSlot); }

// The smallest descriptor offset of a slot in use or in progress (page_size
// when there is none).
uint32_t low_water_mark(const uint8_t* page, uint32_t page_size) {
    uint32_t mark = page_size;
    for (uint16_t n = 0; n < directory(page)->slot_count; ++n) {
        const IndexRootSlot* slot = slot_at(page, n);
        // A freed slot keeps its old descriptor offset, so it must not pull the mark down; its
        // block counts as free space.
        if (!slot_free(*slot) && slot->descriptor_offset < mark)
            mark = slot->descriptor_offset;
    }
    return mark;
}

[[noreturn]] void raise_damaged_root() { ERRS_raise_corruption(kBtxCorruption); }

}  // namespace

// The slot count is tested before any slot is read, which keeps the loop inside the page and the
// blocks array within its 64 entries.
bool BTX_root_page_sound(const uint8_t* page, uint32_t page_size) {
    const IndexDirectoryPage* root = directory(page);
    if (root->slot_count > kMaxIndexSlots || slots_end(root->slot_count) > page_size)
        return false;
    // Descriptor blocks of used slots: inside [slots end, page end), disjoint.
    // At most kMaxIndexSlots of them: kept on the stack, as the page is
    // checked at every fetch.
    std::pair<uint32_t, uint32_t> blocks[kMaxIndexSlots];
    uint32_t block_count = 0;
    for (uint16_t n = 0; n < root->slot_count; ++n) {
        const IndexRootSlot* slot = slot_at(page, n);
        if (slot_free(*slot))
            continue;
        const uint32_t start = slot->descriptor_offset;
        // One past the block's last byte: an offset of 4088 with 2 segments gives 4096, which
        // still fits a page of 4096 bytes.
        const uint32_t end = start + slot->segment_count * sizeof(IndexKeyDescriptor);
        if (slot->segment_count == 0 || slot->segment_count > kMaxIndexSegments ||
            start < slots_end(root->slot_count) || end > page_size)
            return false;
        // Half-open ranges overlap when each starts before the other ends. Blocks 4080 to 4088 and
        // 4088 to 4096 only touch and pass; 4080 to 4092 and 4088 to 4096 are refused.
        for (uint32_t b = 0; b < block_count; ++b)
            if (start < blocks[b].second && blocks[b].first < end)
                return false;
        blocks[block_count++] = {start, end};
    }
    return true;
}

IndexRootSlot* BTX_root_slot(uint8_t* page, uint16_t n) {
    if (n >= directory(page)->slot_count)
        return nullptr;
    return const_cast<IndexRootSlot*>(slot_at(page, n));
}

bool BTX_slot_description(const uint8_t* page, IndexDescription* description, uint16_t n) {
    if (n >= directory(page)->slot_count)
        return false;
    // An index still being built has root 0 and is reported as absent, so its second word, a
    // transaction number at that time, is not read as a selectivity.
    const IndexRootSlot* slot = slot_at(page, n);
    if (slot->root == 0)
        return false;
    *description = IndexDescription{};
    description->root = static_cast<int32_t>(slot->root);
    // The word holds the bits of a float, so they are copied as they are; an integer conversion
    // would give another value.
    std::memcpy(&description->selectivity, &slot->transaction_or_selectivity, sizeof(float));
    description->id = static_cast<uint8_t>(n);
    description->segment_count = slot->segment_count;
    description->flags = slot->flags;
    std::memcpy(description->segments, page + slot->descriptor_offset,
                slot->segment_count * sizeof(IndexKeyDescriptor));
    return true;
}

// Slot numbers do not change, as they are the index ids; only descriptor offsets do. With slots 0
// (2 segments) and 2 (1 segment) in use on a 4096-byte page, the blocks go to 4088 and 4084, and
// 4084 is returned.
uint16_t BTX_compact_root(uint8_t* page, uint32_t page_size) {
    // Blocks are read from this snapshot because a block's new place may cover another one that
    // has not been moved yet.
    std::vector<uint8_t> copy(page, page + page_size);
    uint32_t place = page_size;
    for (uint16_t n = 0; n < directory(page)->slot_count; ++n) {
        auto* slot = const_cast<IndexRootSlot*>(slot_at(page, n));
        if (slot_free(*slot))
            continue;
        const uint32_t length = slot->segment_count * sizeof(IndexKeyDescriptor);
        place -= length;
        std::memcpy(page + place, copy.data() + slot->descriptor_offset, length);
        slot->descriptor_offset = static_cast<uint16_t>(place);
    }
    return static_cast<uint16_t>(place);
}

SlotReservation BTX_reserve_slot_in_page(uint8_t* page, uint32_t page_size, IndexDescription* description,
                                         uint32_t transaction) {
    IndexDirectoryPage* root = directory(page);
    int free_slot = -1;
    for (uint16_t n = 0; n < root->slot_count && free_slot < 0; ++n)
        if (slot_free(*slot_at(page, n)))
            free_slot = n;
    // A full directory refuses only when no slot is free; with 64 slots and one of them cleared,
    // that one is used again.
    if (free_slot < 0 && root->slot_count >= kMaxIndexSlots)
        return SlotReservation::too_many;
    const uint32_t need = description->segment_count * sizeof(IndexKeyDescriptor);
    uint32_t mark = low_water_mark(page, page_size);
    const auto fits = [&](uint32_t low) {
        // The first test keeps the unsigned subtraction from wrapping. Room for one more slot is
        // asked for even when a free one is reused: with 3 slots (end 56) and 2 segments (8
        // bytes), low must be at least 56 + 12 + 8 = 76.
        return low >= need && low - need >= slots_end(root->slot_count) + sizeof(IndexRootSlot);
    };
    if (!fits(mark)) {
        // Compacting only moves descriptor blocks: do it on a copy first so a
        // refusal leaves the page unchanged.
        std::vector<uint8_t> trial(page, page + page_size);
        mark = BTX_compact_root(trial.data(), page_size);
        if (!fits(mark))
            return SlotReservation::page_full;
        std::memcpy(page, trial.data(), page_size);
    }
    // The old count becomes the new slot's number: with 5 slots, slot 5 is taken and the count
    // becomes 6. The count may grow only now, after the fit test that allowed for the extra slot.
    if (free_slot < 0)
        free_slot = root->slot_count++;
    auto* slot = const_cast<IndexRootSlot*>(slot_at(page, static_cast<uint16_t>(free_slot)));
    slot->descriptor_offset = static_cast<uint16_t>(mark - need);
    slot->segment_count = static_cast<uint8_t>(description->segment_count);
    // The flag marks the slot as taken while its root is 0; BTX_store_root clears it once the tree
    // exists.
    slot->flags = static_cast<uint8_t>(description->flags | IDXF_IN_PROGRESS);
    slot->transaction_or_selectivity = transaction;
    slot->root = 0;
    std::memcpy(page + slot->descriptor_offset, description->segments, need);
    description->id = static_cast<uint8_t>(free_slot);
    return SlotReservation::reserved;
}

// On success the page stays held in window, and the caller's PageGuard has to let it go. Callers
// that change the page pass kPcacheLevelWrite.
IndexDirectoryPage* BTX_fetch_root(EngineContext* context, PageWindow* window, RelationBlock* relation, int level) {
    if (!relation->index_root)
        DPG_scan_pages(context);
    // The scan may have filled in index_root, so it is tested again; still 0 means the relation
    // has no root page.
    if (!relation->index_root)
        return nullptr;
    window->page_number = relation->index_root;
    uint8_t* page = PCACHE_fetch_page(context, window, level, PT_INDEX_ROOT);
    if (!BTX_root_page_sound(page, context->database->page_size))
        raise_damaged_root();
    return directory(page);
}

uint16_t BTX_index_descriptions(EngineContext* context, RelationBlock* relation, IndexDescription* descriptions) {
    PageWindow window;
    PageGuard guard(context, &window);
    if (!BTX_fetch_root(context, &window, relation))
        return 0;
    uint16_t count = 0;
    // count moves on only for a slot that was described, so the results have no gaps: with slots 0
    // and 2 in use they land at positions 0 and 1 with ids 0 and 2. Callers must go by id, not by
    // position.
    for (uint16_t n = 0; n < directory(window.page)->slot_count; ++n)
        if (BTX_slot_description(window.page, &descriptions[count], n))
            ++count;
    guard.release();
    return count;
}

IndexLookup BTX_lookup_description(EngineContext* context, RelationBlock* relation, uint16_t n,
                                   IndexDescription* description) {
    PageWindow window;
    PageGuard guard(context, &window);
    if (!BTX_fetch_root(context, &window, relation))
        return IndexLookup::missing;
    const bool found = BTX_slot_description(window.page, description, n);
    guard.release();
    return found ? IndexLookup::found : IndexLookup::missing;
}

void BTX_reserve_slot(EngineContext* context, RelationBlock* relation, uint32_t transaction,
                      IndexDescription* description) {
    PageWindow window;
    PageGuard guard(context, &window);
    if (!BTX_fetch_root(context, &window, relation, kPcacheLevelWrite))
        raise_damaged_root();
    // The reservation is tried on a copy, so a refusal leaves the cached page neither marked nor
    // changed.
    std::vector<uint8_t> image(window.page, window.page + context->database->page_size);
    const SlotReservation answer =
        BTX_reserve_slot_in_page(image.data(), context->database->page_size, description, transaction);
    if (answer == SlotReservation::too_many) {
        // The page is given up before the error is raised, as in the other refusal below.
        guard.release();
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_max_idx, STATUS_ARG_NUMBER, kMaxIndexSlots});
    }
    if (answer == SlotReservation::page_full) {
        guard.release();
        ERRS_post_error(qel_no_meta_update, {STATUS_ARG_CODE, qel_index_root_page_full});
    }
    // The page is marked before its first byte changes, an order the other writers here keep too.
    PCACHE_mark_page(context, &window);
    std::memcpy(window.page, image.data(), image.size());
    guard.release();
}

void BTX_store_root(EngineContext* context, RelationBlock* relation, uint16_t n, int32_t root, float selectivity,
                    bool keep_selectivity) {
    PageWindow window;
    PageGuard guard(context, &window);
    if (!BTX_fetch_root(context, &window, relation, kPcacheLevelWrite))
        raise_damaged_root();
    IndexRootSlot* slot = BTX_root_slot(window.page, n);
    if (!slot)
        raise_damaged_root();
    if (root)
        PCACHE_write_after(context, &window, root);
    PCACHE_mark_page(context, &window);
    slot->root = static_cast<uint32_t>(root);
    // This overwrites the creating transaction left by the reservation. A caller that only moves
    // the root of a finished index passes keep_selectivity, and the stored value survives.
    if (!keep_selectivity)
        std::memcpy(&slot->transaction_or_selectivity, &selectivity, sizeof(float));
    slot->flags = static_cast<uint8_t>(slot->flags & ~IDXF_IN_PROGRESS);
    guard.release();
}

int32_t BTX_clear_slot(EngineContext* context, RelationBlock* relation, uint16_t n) {
    PageWindow window;
    PageGuard guard(context, &window);
    if (!BTX_fetch_root(context, &window, relation, kPcacheLevelWrite))
        return 0;
    // A number beyond the slot count is answered with 0 here, whereas BTX_store_root raises
    // corruption for it.
    IndexRootSlot* slot = BTX_root_slot(window.page, n);
    if (!slot) {
        guard.release();
        return 0;
    }
    PCACHE_mark_page(context, &window);
    // Read before the slot is wiped, since the caller needs it to free the tree; a slot that was
    // only reserved gives 0.
    const auto old_root = static_cast<int32_t>(slot->root);
    slot->root = 0;
    slot->flags = 0;
    guard.release();
    return old_root;
}

}  // namespace Kolvane
