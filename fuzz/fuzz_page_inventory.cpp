// fuzz_page_inventory.cpp: inventory pages come from disk; one that passes
// the page cache's check has every state of its numbers read inside the page
// and a next link that is a page number other than its own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/page_header.h"
#include "fuzz/fuzz_pages.h"

using namespace Kolvane;
using Kolvane::fuzz::kFuzzPageSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page = Kolvane::fuzz::page_image(data, size, PT_TX_INVENTORY);
    if (PAGE_check_image(page.data(), kFuzzPageSize, 5) != PageDamage::none)
        return 0;
    uint32_t next;
    std::memcpy(&next, page.data() + 16, 4);
    if (next >= kPageNumberLimit || next == 5)
        __builtin_trap();
    const uint32_t per_page = 4 * (kFuzzPageSize - 20);
    unsigned states = 0;
    for (uint32_t number = 0; number < per_page; ++number) {
        const uint8_t* byte = page.data() + 20 + number / 4;
        Kolvane::fuzz::must_be_inside(page, byte, 1);
        states += (*byte >> (2 * (number % 4))) & 3;
    }
    return states > 3 * per_page;
}
