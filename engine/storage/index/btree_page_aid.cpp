// btree_page_aid.cpp: making, checking and placing a tree page's search
// aid in its buffer.
#include "engine/storage/index/btree_page_aid.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/storage/index/btree_nodes.h"

namespace Kolvane {

namespace {

bool matches(const BtreePageAid* aid, const PageBuffer* buffer, int32_t page_number, const IndexTreePage* page) {
    return aid->sequence == buffer->sequence && aid->page_number == page_number && aid->length == page->length &&
           aid->prefix_total == page->prefix_total;
}

// One block: the header, then the samples, then their keys.
BtreePageAid* allocate(const PageBuffer* buffer, int32_t page_number, const IndexTreePage* page, uint32_t count,
                       uint32_t key_bytes) {
    void* memory = std::malloc(sizeof(BtreePageAid) + count * sizeof(BtreePageAidSample) + key_bytes);
    if (!memory)
        throw std::bad_alloc();
    auto* aid = static_cast<BtreePageAid*>(memory);
    aid->sequence = buffer->sequence;
    aid->page_number = page_number;
    aid->prefix_total = page->prefix_total;
    aid->length = page->length;
    aid->count = static_cast<uint16_t>(count);
    aid->built = false;
    return aid;
}

// Every kBtxAidSpacing-th node after the first, up to the node before the
// end marker: its place and full key, gathered in one walk of the page and
// then copied into a block of their size.
BtreePageAid* build(const PageBuffer* buffer, int32_t page_number, const IndexTreePage* page) {
    uint8_t key[kBtreeKeyBuffer];
    std::vector<BtreePageAidSample> samples;
    std::vector<uint8_t> keys;
    samples.reserve(page->length / (2 * kBtxAidSpacing) + 1);
    uint16_t length = 0;
    uint32_t index = 0;
    for (const IndexNodeHeader* node = BTX_first_node(page);; node = BTX_next_node(page, node), ++index) {
        length = BTX_expand_node(node, key, length);
        if (BTX_end_marker(node))
            break;
        if (index > 0 && index % kBtxAidSpacing == 0) {
            samples.push_back({static_cast<uint32_t>(keys.size()), static_cast<uint16_t>(BTX_node_offset(page, node)),
                               static_cast<uint8_t>(length)});
            keys.insert(keys.end(), key, key + length);
        }
    }
    BtreePageAid* aid = allocate(buffer, page_number, page, static_cast<uint32_t>(samples.size()),
                                 static_cast<uint32_t>(keys.size()));
    if (!samples.empty()) {
        std::memcpy(const_cast<BtreePageAidSample*>(aid->samples()), samples.data(),
                    samples.size() * sizeof(BtreePageAidSample));
        std::memcpy(const_cast<uint8_t*>(aid->keys()), keys.data(), keys.size());
    }
    aid->built = true;
    return aid;
}

// Puts aid in the buffer and the window (both held the same old one, which
// goes: nobody else holds the buffer).
void place(PageWindow* window, BtreePageAid* aid) {
    std::free(window->buffer->expanded_index);
    window->buffer->expanded_index = aid;
    window->expanded_index = aid;
}

}  // namespace

const BtreePageAid* BTX_page_aid(PageWindow* window) {
    PageBuffer* buffer = window->buffer;
    if (!buffer || buffer->exclusive_owner || buffer->page != window->page ||
        buffer->page_number != window->page_number)
        return nullptr;
    const auto* page = reinterpret_cast<const IndexTreePage*>(window->page);
    const auto* aid = static_cast<const BtreePageAid*>(buffer->expanded_index);
    const bool current = aid && matches(aid, buffer, window->page_number, page);
    if (current && aid->built)
        return aid->count ? aid : nullptr;
    // Only the sole holder may replace what the buffer holds: another
    // holder's window would put the old pointer back at its release.
    if (buffer->use_count != 1 || window->expanded_index != buffer->expanded_index)
        return nullptr;
    if (!current) {
        place(window, allocate(buffer, window->page_number, page, 0, 0));
        return nullptr;
    }
    BtreePageAid* built = build(buffer, window->page_number, page);
    place(window, built);
    return built->count ? built : nullptr;
}

}  // namespace Kolvane
