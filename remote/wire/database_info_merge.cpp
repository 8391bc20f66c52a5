// database_info_merge.cpp: the walk over an information answer.
#include "remote/wire/database_info_merge.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Kolvane {

namespace {

constexpr uint8_t kInfoEnd = 1;
constexpr uint8_t kInfoTruncated = 2;
constexpr uint8_t kInfoIdStrings = 4;
constexpr uint8_t kInfoImplementation = 11;
constexpr uint8_t kInfoVersion = 12;
constexpr uint8_t kInfoBaseLevel = 13;
constexpr uint32_t kItemHead = 3;  // code and 16-bit length
constexpr size_t kCountedMaximum = 255;

// The length goes into a single byte, so the text is cut to 255 bytes first. An empty text still
// yields one zero byte, so the result is never empty.
std::string counted(std::string_view text) {
    const size_t length = std::min(text.size(), kCountedMaximum);
    std::string entry(1, static_cast<char>(length));
    entry.append(text.substr(0, length));
    return entry;
}

// The entry the merge appends to an item; empty for items it copies.
std::string addition(uint8_t code, const InfoMergeParts& parts) {
    switch (code) {
    case kInfoIdStrings:
        return counted(parts.host);
    case kInfoImplementation:
        // Braces build the string from these two characters; parentheses would take the pair as a
        // count and a fill character.
        return std::string{static_cast<char>(parts.implementation), static_cast<char>(parts.class_number)};
    case kInfoVersion:
        return counted(parts.version);
    case kInfoBaseLevel:
        return std::string(1, static_cast<char>(parts.base_level));
    default:
        return {};
    }
}

uint32_t truncate(uint8_t* output, uint32_t at, uint32_t output_length) {
    if (at >= output_length)
        return at;
    output[at] = kInfoTruncated;
    return at + 1;
}

}  // namespace

uint32_t MERGE_database_info(const uint8_t* input, uint32_t input_length, uint8_t* output, uint32_t output_length,
                             const InfoMergeParts& parts) {
    uint32_t in = 0;
    uint32_t out = 0;
    while (out < output_length) {
        if (in >= input_length)
            return truncate(output, out, output_length);
        const uint8_t code = input[in];
        // Either closing code is passed on as found, so an answer already cut short stays marked
        // as cut. Input after it is ignored.
        if (code == kInfoEnd || code == kInfoTruncated) {
            output[out] = code;
            return out + 1;
        }
        // Comparing with what is left, rather than adding to in, cannot wrap, because in is below
        // input_length here.
        if (input_length - in < kItemHead)
            return truncate(output, out, output_length);
        const uint32_t length = input[in + 1] | uint32_t{input[in + 2]} << 8;
        if (length > input_length - in - kItemHead)
            return truncate(output, out, output_length);
        const uint8_t* data = input + in + kItemHead;
        // A list item without its count byte is copied as it stands.
        const std::string extra = length != 0 ? addition(code, parts) : std::string();
        const uint64_t new_length = uint64_t{length} + extra.size();
        // The item's last byte lands at out + 2 + new_length. With 10 bytes of output and out at
        // 0, a new_length of 7 ends at index 9 and fits, while 8 is cut. The item's own length can
        // be 65535 and the addition up to 256 bytes, so the sum may outgrow the 16-bit length
        // field.
        if (new_length > UINT16_MAX || out + new_length + 2 >= output_length)
            return truncate(output, out, output_length);
        output[out] = code;
        output[out + 1] = static_cast<uint8_t>(new_length);
        output[out + 2] = static_cast<uint8_t>(new_length >> 8);
        std::memcpy(output + out + kItemHead, data, length);
        if (!extra.empty()) {
            // Overwrites the count just copied from data[0]. Item 13 with data 1, 10 and base
            // level 7 comes out with length 3 and data 2, 10, 7.
            output[out + kItemHead] = static_cast<uint8_t>(data[0] + 1);
            std::memcpy(output + out + kItemHead + length, extra.data(), extra.size());
        }
        out += kItemHead + static_cast<uint32_t>(new_length);
        in += kItemHead + length;
    }
    return out;
}

}  // namespace Kolvane
