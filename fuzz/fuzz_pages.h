// fuzz_pages.h: what the page fuzz targets share: a page image cut or padded
// from the input into an allocation of exactly one page (so that the
// sanitizer reports any byte read past it), and the bound every reader of a
// page that passed the page check must keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Kolvane::fuzz {

inline constexpr uint32_t kFuzzPageSize = 1024;

// The input as a page of kFuzzPageSize bytes (zero bytes after it) whose
// type byte is `type`.
inline std::vector<uint8_t> page_image(const uint8_t* data, size_t size, uint8_t type) {
    std::vector<uint8_t> page(kFuzzPageSize, 0);
    std::memcpy(page.data(), data, size < kFuzzPageSize ? size : kFuzzPageSize);
    page[0] = type;
    return page;
}

// Traps when [address, address + length) leaves the page.
inline void must_be_inside(const std::vector<uint8_t>& page, const uint8_t* address, size_t length) {
    if (address < page.data() || address + length > page.data() + page.size())
        __builtin_trap();
}

}  // namespace Kolvane::fuzz
