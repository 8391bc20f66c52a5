// wire_status: the status vector of a response rewritten for the peer's
// protocol version, within its 20 words and its 1,024 bytes of texts.
#include "remote/wire/wire_status.h"

#include <algorithm>
#include <cstring>

namespace Kolvane {

namespace {

constexpr int kWords = QEL_STATUS_LENGTH;
constexpr uint16_t kFullCodesVersion = 10;
constexpr char kNoText[] = "";

// Fills the output vector and its text store, keeping room for the
// terminator and never writing past either.
class StatusWriter {
public:
    explicit StatusWriter(WireStatus* output) : output_(output) {}

    // Appends {kind, value}; false (nothing written) when the pair and the
    // terminator would not fit.
    bool put(QEL_STATUS kind, QEL_STATUS value) {
        if (words_ + 2 > kWords - 1) {
            return false;
        }
        output_->vector[words_++] = kind;
        output_->vector[words_++] = value;
        return true;
    }

    // Copies `length` bytes of text into the store, cut to what is left,
    // and returns the copy (an empty text when the store is full).
    const char* copy(const char* text, size_t length) {
        const size_t left = kWireStatusTextBytes - used_;
        if (left <= 1 || text == nullptr) {
            return kNoText;
        }
        length = std::min(length, left - 1);
        char* copy = output_->texts + used_;
        std::memcpy(copy, text, length);
        copy[length] = '\0';
        used_ += length + 1;
        return copy;
    }

    void end() { output_->vector[words_] = 0; }

private:
    WireStatus* output_;
    int words_ = 0;
    size_t used_ = 0;
};

QEL_STATUS word(const char* text) { return reinterpret_cast<QEL_STATUS>(text); }

// The text of every cluster from `first` on, one after another behind "-".
void format_rest(StatusWriter* writer, const QEL_STATUS* first, int words) {
    QEL_STATUS rest[kWords + 1] = {};
    std::copy(first, first + words, rest);
    char text[kWireStatusTextBytes] = {};
    size_t used = 0;
    const QEL_STATUS* cursor = rest;
    char line[kWireStatusTextBytes];
    while (used + 2 < sizeof text) {
        const QEL_LONG length = vtd__status_text(line, sizeof line, &cursor);
        if (length <= 0) {
            break;
        }
        if (used != 0) {
            text[used++] = '\n';
            text[used++] = '-';
        }
        const size_t take = std::min(std::strlen(line), sizeof text - 1 - used);
        std::memcpy(text + used, line, take);
        used += take;
    }
    if (used != 0) {
        writer->put(STATUS_ARG_TEXT, word(writer->copy(text, used)));
    }
}

}  // namespace

void WIRE_convert_status(const QEL_STATUS* input, uint16_t protocol_version, WireStatus* output) {
    *output->vector = 0;
    StatusWriter writer(output);
    const bool full_codes = protocol_version >= kFullCodesVersion;
    int index = 0;
    bool room = true;
    while (room && index < kWords && input[index] != STATUS_ARG_END) {
        const QEL_STATUS kind = input[index];
        if (kind == STATUS_ARG_TEXT) {
            room = index + 1 < kWords && writer.put(kind, input[index + 1]);
            index += 2;
            continue;
        }
        if (kind != STATUS_ARG_CODE && kind != STATUS_ARG_WARNING) {
            format_rest(&writer, input + index, kWords - index);
            break;
        }
        if ((kind == STATUS_ARG_WARNING && !full_codes) || index + 1 >= kWords) {
            break;
        }
        QEL_STATUS code = input[index + 1];
        if (!full_codes) {
            code = vtd__split_error_code(static_cast<QEL_LONG>(code), nullptr, nullptr);
        }
        room = writer.put(kind, code);
        index += 2;
        // The code's arguments; any other kind starts the next cluster.
        while (room && index < kWords) {
            const QEL_STATUS argument = input[index];
            if ((argument == STATUS_ARG_STRING || argument == STATUS_ARG_NUMBER) && index + 1 < kWords) {
                room = writer.put(argument, input[index + 1]);
                index += 2;
            } else if (argument == STATUS_ARG_COUNTED && index + 2 < kWords) {
                const size_t length = static_cast<size_t>(std::clamp<QEL_STATUS>(input[index + 1], 0, 255));
                const char* text = reinterpret_cast<const char*>(input[index + 2]);
                room = writer.put(STATUS_ARG_STRING, word(writer.copy(text, text != nullptr ? length : 0)));
                index += 3;
            } else {
                break;
            }
        }
    }
    writer.end();
}

}  // namespace Kolvane
