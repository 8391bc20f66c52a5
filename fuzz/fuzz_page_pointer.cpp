// fuzz_page_pointer.cpp: pointer pages come from disk; one that passes the
// page cache's check is read as the record routines read it (the slots below
// the count, from the lowest room slot up, their fill bits, the next link)
// without a byte outside the page, and its next link can be negated.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/storage/pages/page_checks.h"
#include "engine/storage/pages/pointer_page_format.h"
#include "fuzz/fuzz_pages.h"

using namespace Kolvane;
using Kolvane::fuzz::kFuzzPageSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> page = Kolvane::fuzz::page_image(data, size, PT_POINTER);
    if (PAGE_check_image(page.data(), kFuzzPageSize, 7) != PageDamage::none)
        return 0;
    const auto* pointer = reinterpret_cast<const RelationPointerPage*>(page.data());
    const uint16_t per_page = static_cast<uint16_t>((8 * kFuzzPageSize - 256) / 34);
    int64_t listed = 0;
    for (uint16_t slot = pointer->lowest_room; slot < pointer->count; ++slot) {
        Kolvane::fuzz::must_be_inside(page, reinterpret_cast<const uint8_t*>(pointer->slots() + slot), 4);
        Kolvane::fuzz::must_be_inside(page, pointer->bits(per_page) + slot / 4, 1);
        listed += pointer->slots()[slot] != 0;
        listed += DPG_slot_bits(pointer, per_page, slot);
    }
    // The write-order code takes a negated page number; the check keeps the
    // link one that can be negated.
    volatile int32_t negated = -pointer->next;
    (void)negated;
    return listed < 0;
}
