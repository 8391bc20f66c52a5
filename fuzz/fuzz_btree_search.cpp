// fuzz_btree_search.cpp: the searches of index descents walk B-tree pages
// read from disk.  Whatever the page holds (a length within the page, as the
// cache's check keeps it), the leaf and branch searches (a leaf search also
// resumed at a node of the page) read nothing outside the page or their key
// buffer and report damage as a thrown error; on a page that passes the
// check they find a node of the page and report none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/config/config.h"
#include "common/errors/exceptions.h"
#include "engine/storage/index/btree_nodes.h"
#include "engine/storage/pages/page_checks.h"
#include "fuzz/fuzz_pages.h"

using namespace Kolvane;
using Kolvane::fuzz::kFuzzPageSize;

// Damage raises an error whose text comes from the message file, which reads
// the configuration: without a configuration file the defaults serve.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    return 0;
}

namespace {

void must_be_node_of(const std::vector<uint8_t>& page, const IndexNodeHeader* node) {
    const auto* at = reinterpret_cast<const uint8_t*>(node);
    const auto* tree = reinterpret_cast<const IndexTreePage*>(page.data());
    if (at < page.data() + kBtreeNodes || at + BTX_node_size(node) > page.data() + tree->length)
        __builtin_trap();
}

}  // namespace

// Input: the page image (its checksum byte chooses descending order and
// retrieval mode), then the search key (at most kBtreeMaxKey bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page = Kolvane::fuzz::page_image(data, size, PT_INDEX_TREE);
    auto* tree = reinterpret_cast<IndexTreePage*>(page.data());
    if (tree->length > kFuzzPageSize)
        return 0;
    const bool descending = page[2] & 1;
    const bool retrieval = page[2] & 2;
    IndexKey key;
    key.length = 0;
    if (size > kFuzzPageSize) {
        key.length = static_cast<uint16_t>(std::min<size_t>(size - kFuzzPageSize, kBtreeMaxKey));
        std::memcpy(key.data, data + kFuzzPageSize, key.length);
    }
    const bool sound = PAGE_check_image(page.data(), kFuzzPageSize, 7) == PageDamage::none;
    std::vector<uint8_t> buffer(kBtreeKeyBuffer);  // exact size: no slack to write into
    try {
        uint16_t matched = 0;
        const IndexNodeHeader* node = BTX_find_leaf_node(tree, &key, buffer.data(), &matched, descending, retrieval);
        if (node) {
            must_be_node_of(page, node);
            if (matched > key.length || matched > node->prefix + node->length ||
                std::memcmp(buffer.data() + node->prefix, BTX_node_bytes(node), node->length) != 0)
                __builtin_trap();
        }
    } catch (const status_exception&) {
        if (sound)
            __builtin_trap();  // a sound page is never reported damaged
    }
    // A retrieval search resumed at the first node (a node an earlier
    // search found) stays on the page too.
    try {
        const IndexNodeHeader* first = BTX_first_node(tree);
        if (retrieval && !BTX_end_marker(first)) {
            uint8_t first_key[kBtreeKeyBuffer];
            const uint16_t first_length = BTX_expand_node(first, first_key, 0);
            uint16_t first_matched = 0;
            uint16_t matched = 0;
            if (BTX_key_below(first_key, first_length, &key, descending, true, &first_matched))
                if (const IndexNodeHeader* node =
                        BTX_find_leaf_node_from(tree, first, first_length, first_matched, &key, descending, &matched)) {
                    must_be_node_of(page, node);
                    if (matched > key.length)
                        __builtin_trap();
                }
        }
    } catch (const status_exception&) {
        if (sound)
            __builtin_trap();
    }
    try {
        if (const IndexNodeHeader* node = BTX_find_branch_node(tree, &key, descending, retrieval))
            must_be_node_of(page, node);
        must_be_node_of(page, BTX_last_node(tree));
    } catch (const status_exception&) {
        // A sound page may still start with the end of its level (an empty
        // last page of it): a branch search there is refused, whatever the
        // level the page claims.
        if (sound && BTP_node_number(BTX_first_node(tree)) != kBtreeEndLevel)
            __builtin_trap();
    }
    return 0;
}
