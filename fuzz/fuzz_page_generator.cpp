// fuzz_page_generator.cpp: generator pages come from disk; one that passes
// the page cache's check has every value of its slots read inside the page.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/pointer_page_format.h"
#include "fuzz/fuzz_pages.h"

using namespace Kolvane;
using Kolvane::fuzz::kFuzzPageSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page = Kolvane::fuzz::page_image(data, size, PT_GENERATOR);
    if (PAGE_check_image(page.data(), kFuzzPageSize, 9) != PageDamage::none)
        return 0;
    uint64_t sum = 0;
    for (uint32_t slot = 0; slot < (kFuzzPageSize - 32) / 8; ++slot) {
        const uint8_t* value = page.data() + sizeof(GeneratorValuesPage) + 8u * slot;
        Kolvane::fuzz::must_be_inside(page, value, 8);
        uint64_t read;
        std::memcpy(&read, value, 8);
        sum += read;
    }
    return sum == 1 ? 0 : 0;
}
