// dyn_builder.h: DYN strings built verb by verb for tests that define
// catalogue objects, with string, number and raw-byte operands.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "qvapi.h"

namespace Kolvane::test {

// A DYN string built verb by verb: the version byte first, the end byte
// 255 added by bytes().  Values are written with their 16-bit lengths.
class Dyn {
public:
    Dyn() { bytes_.push_back(vtd__dyn_version_1); }

    // A code alone (a flag clause, an end byte, a verb without operand).
    Dyn& code(uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    Dyn& begin() { return code(vtd__dyn_begin); }
    Dyn& end() { return code(vtd__dyn_end); }
    // A verb or clause with a string operand.
    Dyn& verb(uint8_t value, std::string_view name) { return code(value).string(name); }
    Dyn& text(uint8_t value, std::string_view text) { return verb(value, text); }
    // A verb or clause with a number operand, written in as few bytes as
    // hold it (width forces a width: 0 to 4 bytes, or more for tests of
    // refused lengths).
    Dyn& number(uint8_t value, uint32_t number, int width = -1) { return code(value).number_value(number, width); }
    // A clause whose value is raw bytes (BLR, an access list).
    Dyn& blob(uint8_t value, const std::vector<uint8_t>& bytes) { return code(value).raw_value(bytes); }

    // Values without a code before them.
    Dyn& string(std::string_view text) { return raw_value(std::vector<uint8_t>(text.begin(), text.end())); }
    Dyn& number_value(uint32_t number, int width = -1) {
        if (width < 0)
            width = number > 0xFFFFFF ? 4 : number > 0xFFFF ? 3 : number > 0xFF ? 2 : 1;
        word(static_cast<uint16_t>(width));
        for (int i = 0; i < width; ++i)
            bytes_.push_back(i < 4 ? static_cast<uint8_t>(number >> (8 * i)) : 0);
        return *this;
    }
    Dyn& raw_value(const std::vector<uint8_t>& value) {
        word(static_cast<uint16_t>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    Dyn& word(uint16_t value) {
        bytes_.push_back(static_cast<uint8_t>(value));
        bytes_.push_back(static_cast<uint8_t>(value >> 8));
        return *this;
    }

    // The string with its end byte.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> all = bytes_;
        all.push_back(vtd__dyn_eoc);
        return all;
    }
    // Without the end byte (for prefixes and hand-made tails).
    const std::vector<uint8_t>& body() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace Kolvane::test
