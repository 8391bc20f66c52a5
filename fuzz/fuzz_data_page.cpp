// fuzz_data_page.cpp: data pages come from disk; reading the lines of any
// page image and expanding their records, and compacting any page that
// passes the page cache's check, must stay inside the page (damage is
// reported as corruption or a bugcheck, thrown).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/records/record_access.h"
#include "engine/storage/records/record_compression.h"
#include "fuzz/fuzz_engine.h"

using namespace Kolvane;

namespace {

constexpr uint32_t kPageSize = 1024;

bool inside(const uint8_t* page, const uint8_t* address, size_t length) {
    return address >= page && address + length <= page + kPageSize;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Kolvane::fuzz::fuzz_database(kPageSize);
    return 0;
}

// Input: the page image, cut or padded with zero bytes to one page; its type
// byte is set to a data page's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page(kPageSize, 0);
    std::memcpy(page.data(), data, size < kPageSize ? size : kPageSize);
    page[0] = PT_DATA;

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
            if (!inside(page.data(), rpb.address, rpb.length))
                __builtin_trap();
            SQZ_decompress(rpb.address, rpb.length, record.data(), record.data() + record.size());
        } catch (const status_exception&) {
            break;  // damage found and reported: a reader stops at the first
        }
    }
    // Only pages that pass the check the page cache makes on every data page
    // it reads are ever compacted.
    if (DPG_page_image_sound(page.data(), kPageSize)) {
        try {
            DPG_compact_page(fuzz.context(), page.data());
        } catch (const status_exception&) {
        }
    }
    fuzz.context()->database->flags &= ~DBB_bugchecked;
    return 0;
}
