// exceptions.cpp: what() texts of the exception classes and the routines
// that throw them.
#include "common/errors/exceptions.h"

#include <cstring>

namespace Kolvane {

// The texts are string literals, so what() needs no memory and its pointer stays valid after the
// exception is gone.
const char* status_exception::what() const noexcept { return "Kolvane::status_exception"; }
const char* red_zone_error::what() const noexcept { return "Kolvane::red_zone_error"; }
const char* memory_corrupt::what() const noexcept { return "Kolvane::memory_corrupt"; }
const char* system_call_failed::what() const noexcept { return "Kolvane::system_call_failed"; }

// Zeroing text_ first means a null text reads as empty and a short one is already terminated. Of
// 300 characters given, strnlen stops at 255 and the last byte stays the terminator.
fatal_exception::fatal_exception(const char* text) noexcept : text_{} {
    if (text)
        std::memcpy(text_, text, strnlen(text, TEXT_SIZE - 1));
    text_[TEXT_SIZE - 1] = '\0';
}

void STATUS_throw_exception(int32_t status) { throw status_exception(status); }
void STATUS_throw_red_zone() { throw red_zone_error(); }
void STATUS_throw_memory_corrupt() { throw memory_corrupt(); }
void STATUS_throw_system_call_failed() { throw system_call_failed(); }
void STATUS_throw_fatal(const char* text) { throw fatal_exception(text); }

}  // namespace Kolvane
