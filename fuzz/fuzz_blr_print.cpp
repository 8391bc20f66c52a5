// fuzz_blr_print.cpp: the BLR lister reads request strings that may come from
// anywhere (a blob of sub-type 2, a tool's input); listing any bytes must end
// with 0 or -1 and never read outside them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvapi.h"

namespace {

void ignore_line(void*, QEL_LONG, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blr(data, data + size);  // exact size: no slack to over-read into
    for (int mode = 0; mode < 2; ++mode) {
        const int result = vtd__list_blr(blr.empty() ? nullptr : blr.data(), blr.size(), ignore_line, nullptr, mode);
        if (result != 0 && result != -1)
            __builtin_trap();
    }
    return 0;
}
