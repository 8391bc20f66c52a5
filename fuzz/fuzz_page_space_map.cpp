// fuzz_page_space_map.cpp: space maps come from disk; one that passes the
// page cache's check is scanned for a free bit from its hint as the page
// allocator scans it, inside the page.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_checks.h"
#include "fuzz/fuzz_pages.h"

using namespace Kolvane;
using Kolvane::fuzz::kFuzzPageSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page = Kolvane::fuzz::page_image(data, size, PT_SPACE_MAP);
    if (PAGE_check_image(page.data(), kFuzzPageSize, 1) != PageDamage::none)
        return 0;
    const auto* map = reinterpret_cast<const SpaceMapPage*>(page.data());
    const uint32_t per_map = PGSP_pages_per_map(kFuzzPageSize);
    if (map->lowest_free > per_map)
        __builtin_trap();
    for (uint32_t bit = map->lowest_free; bit < per_map; ++bit) {
        const uint8_t* byte = page.data() + kSpaceMapBitmap + bit / 8;
        Kolvane::fuzz::must_be_inside(page, byte, 1);
        if ((*byte >> (bit % 8)) & 1)
            break;
    }
    return 0;
}
