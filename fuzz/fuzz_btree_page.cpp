// fuzz_btree_page.cpp: B-tree pages come from disk; one that passes the page
// cache's check is walked as a search walks it (each full key rebuilt from
// the prefix of the key before it into a buffer of the longest stored key,
// up to the end marker) without a byte outside the page or the buffer, and
// its prefix total and marker agree with its nodes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/pages/btree_page_format.h"
#include "engine/storage/pages/page_checks.h"
#include "fuzz/fuzz_pages.h"

using namespace Kolvane;
using Kolvane::fuzz::kFuzzPageSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page = Kolvane::fuzz::page_image(data, size, PT_INDEX_TREE);
    constexpr int32_t kPageNumber = 7;
    if (PAGE_check_image(page.data(), kFuzzPageSize, kPageNumber) != PageDamage::none)
        return 0;
    const auto* tree = reinterpret_cast<const IndexTreePage*>(page.data());
    const uint8_t* end = page.data() + tree->length;
    Kolvane::fuzz::must_be_inside(page, page.data(), tree->length);
    uint8_t key[kBtreeMaxKey];
    size_t key_length = 0;
    int64_t prefix_total = 0;
    const uint8_t* at = page.data() + kBtreeNodes;
    for (;;) {
        if (at + kBtreeNodeHeader > end)
            __builtin_trap();  // the check let a list without its marker through
        const auto* node = reinterpret_cast<const IndexNodeHeader*>(at);
        if (node->prefix > key_length || size_t{node->prefix} + node->length > sizeof key ||
            at + kBtreeNodeHeader + node->length > end)
            __builtin_trap();
        std::memcpy(key + node->prefix, at + kBtreeNodeHeader, node->length);
        key_length = size_t{node->prefix} + node->length;
        prefix_total += node->prefix;
        at += kBtreeNodeHeader + node->length;
        const int32_t number = BTP_node_number(node);
        if (number == kBtreeEndLevel || number == kBtreeEndPage) {
            if (at != end || (number == kBtreeEndPage) != (tree->right_sibling != 0))
                __builtin_trap();
            break;
        }
        // A child page fetched from a branch is never the page itself.
        if (number < 0 || (tree->level && (number == 0 || number == kPageNumber)))
            __builtin_trap();
    }
    if (prefix_total != tree->prefix_total || tree->level >= kBtreeLevelLimit)
        __builtin_trap();
    volatile uint8_t first = key_length ? key[0] : 0;
    (void)first;
    return 0;
}
