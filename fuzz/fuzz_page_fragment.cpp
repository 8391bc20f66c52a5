// fuzz_page_fragment.cpp: the fragment pages of big records come from disk;
// on a page that passes the page cache's check every line is read and each
// fragment's data expanded inside the page (damage found on the way is
// reported as corruption, thrown).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/records/record_access.h"
#include "engine/storage/records/record_compression.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_pages.h"

using namespace Kolvane;
using Kolvane::fuzz::kFuzzPageSize;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Kolvane::fuzz::fuzz_database(kFuzzPageSize);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page = Kolvane::fuzz::page_image(data, size, PT_DATA);
    page[1] |= kDpgFragmentPage;
    if (PAGE_check_image(page.data(), kFuzzPageSize, 3) != PageDamage::none)
        return 0;
    Kolvane::fuzz::FuzzContext fuzz;
    PageWindow window{};
    window.page = page.data();
    window.page_number = 3;
    std::vector<uint8_t> record(kSqzMaxRecordLength);
    const uint16_t count = reinterpret_cast<const RecordPage*>(page.data())->count;
    for (uint32_t line = 0; line < count; ++line) {
        RecordAccess rpb{};
        try {
            if (!DPG_read_line(&window, static_cast<uint16_t>(line), &rpb))
                continue;
            Kolvane::fuzz::must_be_inside(page, rpb.address, rpb.length);
            SQZ_decompress(rpb.address, rpb.length, record.data(), record.data() + record.size());
        } catch (const status_exception&) {
            break;
        }
    }
    fuzz.context()->database->flags &= ~DBB_bugchecked;
    return 0;
}
