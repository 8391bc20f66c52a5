// fuzz_page_header.cpp: header pages come from disk; a page that passes the
// check the page cache makes on it has its clumps read and a clump added and
// found again without a byte outside the page.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/page_header.h"
#include "fuzz/fuzz_pages.h"

using namespace Kolvane;
using Kolvane::fuzz::kFuzzPageSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page = Kolvane::fuzz::page_image(data, size, PT_HEADER);
    if (PAGE_check_image(page.data(), kFuzzPageSize, 0) != PageDamage::none)
        return 0;
    auto* header = reinterpret_cast<HeaderPage*>(page.data());
    for (uint8_t type = 1; type <= HCLUMP_JOURNAL_INFO; ++type) {
        const auto* clump = reinterpret_cast<const uint8_t*>(
            PGSP_find_clump_in_image(page.data(), kFuzzPageSize, kHeaderClumps, header->clump_end, type));
        if (clump)
            Kolvane::fuzz::must_be_inside(page, clump, 2u + clump[1]);
    }
    const uint8_t interval[4] = {1, 2, 3, 4};
    if (PGSP_put_clump_in_image(header, HCLUMP_SWEEP_INTERVAL, sizeof interval, interval) == ClumpPut::stored) {
        if (header->clump_end >= kFuzzPageSize || page[header->clump_end] != HCLUMP_END)
            __builtin_trap();
        if (PAGE_check_image(page.data(), kFuzzPageSize, 0) != PageDamage::none)
            __builtin_trap();  // a sound page stays sound
    }
    return 0;
}
