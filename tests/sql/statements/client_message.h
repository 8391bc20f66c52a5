// client_message.h: a message as an application builds it for the SQL
// statement calls: its BLR (a value type and a SMALLINT null indicator per
// variable) and its buffer, laid out by the rule every client follows.
#pragma once

// Layout: each value at the running offset rounded up to its alignment,
// its indicator at the next even offset, the next value after it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "qvapi.h"

namespace Kolvane::test {

// One variable: a blr_ value type (blr_short, blr_long, blr_int64,
// blr_double, blr_text, blr_varying, blr_quad), its length for text, and
// its scale for numbers.
struct ClientVariable {
    uint8_t type;
    uint16_t length = 0;
    int8_t scale = 0;
};

class ClientMessage {
public:
    ClientMessage(std::initializer_list<ClientVariable> variables)
        : ClientMessage(std::vector<ClientVariable>(variables)) {}
    explicit ClientMessage(std::vector<ClientVariable> variables) : variables_(std::move(variables)) {
        const uint16_t count = static_cast<uint16_t>(variables_.size() * 2);
        blr_ = {
            blr_version5, blr_begin, blr_message, 0, static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)};
        size_t offset = 0;
        for (const ClientVariable& variable : variables_) {
            blr_.push_back(static_cast<char>(variable.type));
            size_t size = 0;
            size_t alignment = 1;
            switch (variable.type) {
            case blr_text:
                word(variable.length);
                size = variable.length;
                break;
            case blr_varying:
                word(variable.length);
                size = variable.length + 2u;
                alignment = 2;
                break;
            case blr_short:
                blr_.push_back(static_cast<char>(variable.scale));
                size = alignment = 2;
                break;
            case blr_long:
                blr_.push_back(static_cast<char>(variable.scale));
                size = alignment = 4;
                break;
            case blr_quad:
                blr_.push_back(0);
                size = 8;
                alignment = 4;
                break;
            default:  // blr_int64 with its scale, blr_double
                if (variable.type == blr_int64)
                    blr_.push_back(static_cast<char>(variable.scale));
                size = alignment = 8;
                break;
            }
            blr_.insert(blr_.end(), {static_cast<char>(blr_short), 0});
            offset = (offset + alignment - 1) / alignment * alignment;
            values_.push_back(offset);
            offset = (offset + size + 1) / 2 * 2;
            indicators_.push_back(offset);
            offset += 2;
        }
        blr_.insert(blr_.end(), {static_cast<char>(blr_end), static_cast<char>(blr_eoc)});
        data_.assign(offset, 0);
    }

    const char* blr() const { return blr_.data(); }
    uint16_t blr_length() const { return static_cast<uint16_t>(blr_.size()); }
    char* data() { return data_.data(); }
    uint16_t length() const { return static_cast<uint16_t>(data_.size()); }

    ClientMessage& set(size_t index, int64_t value) {
        char* at = data_.data() + values_[index];
        switch (variables_[index].type) {
        case blr_short: {
            const auto v = static_cast<int16_t>(value);
            std::memcpy(at, &v, sizeof(v));
            break;
        }
        case blr_long: {
            const auto v = static_cast<int32_t>(value);
            std::memcpy(at, &v, sizeof(v));
            break;
        }
        default:
            std::memcpy(at, &value, sizeof(value));
        }
        return not_null(index);
    }
    ClientMessage& set(size_t index, const std::string& text) {
        char* at = data_.data() + values_[index];
        const ClientVariable& variable = variables_[index];
        if (variable.type == blr_varying) {
            const auto length = static_cast<uint16_t>(std::min<size_t>(text.size(), variable.length));
            std::memcpy(at, &length, sizeof(length));
            std::memcpy(at + 2, text.data(), length);
        } else {
            std::memset(at, ' ', variable.length);
            std::memcpy(at, text.data(), std::min<size_t>(text.size(), variable.length));
        }
        return not_null(index);
    }
    ClientMessage& set_null(size_t index) {
        const int16_t null_flag = -1;
        std::memcpy(data_.data() + indicators_[index], &null_flag, sizeof(null_flag));
        return *this;
    }

    bool is_null(size_t index) const {
        int16_t flag = 0;
        std::memcpy(&flag, data_.data() + indicators_[index], sizeof(flag));
        return flag < 0;
    }
    // The value as text: numbers in decimal (with the scale's point), text
    // as stored, "null" for a null.
    std::string text(size_t index) const {
        if (is_null(index))
            return "null";
        const char* at = data_.data() + values_[index];
        const ClientVariable& variable = variables_[index];
        int64_t number = 0;
        switch (variable.type) {
        case blr_text:
            return std::string(at, variable.length);
        case blr_varying: {
            uint16_t length = 0;
            std::memcpy(&length, at, sizeof(length));
            return std::string(at + 2, length);
        }
        case blr_short: {
            int16_t v = 0;
            std::memcpy(&v, at, sizeof(v));
            number = v;
            break;
        }
        case blr_long: {
            int32_t v = 0;
            std::memcpy(&v, at, sizeof(v));
            number = v;
            break;
        }
        case blr_double: {
            double v = 0;
            std::memcpy(&v, at, sizeof(v));
            return std::to_string(v);
        }
        default:
            std::memcpy(&number, at, sizeof(number));
        }
        std::string digits = std::to_string(number);
        if (variable.scale < 0)
            digits.insert(digits.size() - static_cast<size_t>(-variable.scale), ".");
        return digits;
    }
    // Every value, separated by commas.
    std::string row() const {
        std::string out;
        for (size_t i = 0; i < variables_.size(); ++i)
            out += (i ? "," : "") + text(i);
        return out;
    }

private:
    ClientMessage& not_null(size_t index) {
        std::memset(data_.data() + indicators_[index], 0, 2);
        return *this;
    }
    void word(uint16_t value) {
        blr_.insert(blr_.end(), {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)});
    }

    std::vector<ClientVariable> variables_;
    std::vector<char> blr_;
    std::vector<char> data_;
    std::vector<size_t> values_;
    std::vector<size_t> indicators_;
};

}  // namespace Kolvane::test
