// fuzz_page_log.cpp: the log control page comes from disk; one that passes
// the page cache's check has its clumps walked from 106 to their end inside
// the page.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/page_header.h"
#include "fuzz/fuzz_pages.h"

using namespace Kolvane;
using Kolvane::fuzz::kFuzzPageSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page = Kolvane::fuzz::page_image(data, size, PT_LOG);
    if (PAGE_check_image(page.data(), kFuzzPageSize, kLogPage) != PageDamage::none)
        return 0;
    const auto* log = reinterpret_cast<const LogControlPage*>(page.data());
    for (uint8_t type = LOG_CLUMP_CONTROL_POINT_1; type <= LOG_CLUMP_GROUP_COMMIT_WAIT; ++type) {
        const auto* clump = reinterpret_cast<const uint8_t*>(
            PGSP_find_clump_in_image(page.data(), kFuzzPageSize, kLogPageClumps, log->clump_end, type));
        if (clump)
            Kolvane::fuzz::must_be_inside(page, clump, 2u + clump[1]);
    }
    return 0;
}
