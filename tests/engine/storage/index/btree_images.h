// btree_images.h: B-tree page images built in memory from a list of keys,
// prefix-compressed as the tree stores them, for the node-level tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/index/btree_nodes.h"

namespace Kolvane::test {

struct NodeEntry {
    std::string key;
    int32_t number;
};

// A page of level with the nodes of entries (the last one normally an end
// marker), right sibling set when the marker is an end-of-page one.
inline std::vector<uint8_t> btree_image(const std::vector<NodeEntry>& entries, uint8_t level = 0,
                                        uint32_t page_size = 1024) {
    std::vector<uint8_t> image(page_size, 0);
    auto* page = reinterpret_cast<IndexTreePage*>(image.data());
    page->page.page_type = PT_INDEX_TREE;
    page->level = level;
    uint32_t offset = kBtreeNodes;
    std::string previous;
    for (const NodeEntry& entry : entries) {
        size_t prefix = 0;
        while (prefix < previous.size() && prefix < entry.key.size() && previous[prefix] == entry.key[prefix])
            ++prefix;
        auto* node = reinterpret_cast<IndexNodeHeader*>(image.data() + offset);
        node->prefix = static_cast<uint8_t>(prefix);
        node->length = static_cast<uint8_t>(entry.key.size() - prefix);
        BTX_set_node_number(node, entry.number);
        std::memcpy(BTX_node_bytes(node), entry.key.data() + prefix, node->length);
        offset += BTX_node_size(node);
        page->prefix_total += static_cast<int32_t>(prefix);
        if (entry.number == kBtreeEndPage)
            page->right_sibling = 9999;
        previous = entry.key;
    }
    page->length = static_cast<uint16_t>(offset);
    return image;
}

inline IndexKey key_of(const std::string& bytes) {
    IndexKey key;
    key.length = static_cast<uint16_t>(bytes.size());
    std::memcpy(key.data, bytes.data(), bytes.size());
    return key;
}

inline IndexTreePage* tree_page(std::vector<uint8_t>& image) { return reinterpret_cast<IndexTreePage*>(image.data()); }

}  // namespace Kolvane::test
