// status_string_area.cpp: the circular and the appending copies of a
// StatusStringArea (see status_string_area.h for whose area is used).
#include "engine/shared/objects/status_string_area.h"

#include <cstring>

namespace Kolvane {

const char* StatusStringArea::copy_at(const char* text, size_t length) {
    char* copy = bytes_ + fill_;
    // The last byte of the area is kept for the terminator.
    const size_t room = ERRS_string_area_size - 1 - fill_;
    const size_t n = text ? (length < room ? length : room) : 0;
    if (n)
        std::memmove(copy, text, n);
    copy[n] = '\0';
    fill_ += n + 1;
    return copy;
}

const char* StatusStringArea::save(const char* text, size_t length) {
    if (fill_ + length + 1 > ERRS_string_area_size)
        fill_ = 0;
    return copy_at(text, length);
}

const char* StatusStringArea::append(const char* text, size_t length) {
    if (fill_ >= ERRS_string_area_size)
        return bytes_ + ERRS_string_area_size - 1;  // the terminator of the last copy
    return copy_at(text, length);
}

bool StatusStringArea::contains(const void* address) const {
    const char* p = static_cast<const char*>(address);
    return p >= bytes_ && p < bytes_ + ERRS_string_area_size;
}

}  // namespace Kolvane
