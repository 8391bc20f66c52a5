// message_format.cpp: fills message formats from typed arguments (see
// message_format.h).
#include "common/errors/message_format.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace Kolvane {

namespace {

// Accumulates output, counting what would have been written past the end.
class Output {
public:
    Output(char* buffer, size_t size) : buffer_(buffer), size_(size) {}
    void put(char c) {
        if (size_ && length_ + 1 < size_)
            buffer_[length_] = c;
        ++length_;
    }
    void put(const char* text, size_t n) {
        for (size_t i = 0; i < n; ++i)
            put(text[i]);
    }
    size_t finish() {
        if (size_)
            buffer_[length_ < size_ ? length_ : size_ - 1] = '\0';
        return length_;
    }

private:
    char* buffer_;
    size_t size_;
    size_t length_ = 0;
};

void put_padded(Output& out, const char* text, size_t n, size_t width, bool left) {
    if (!left)
        for (size_t i = n; i < width; ++i)
            out.put(' ');
    out.put(text, n);
    if (left)
        for (size_t i = n; i < width; ++i)
            out.put(' ');
}

std::string number_text(intptr_t value, char conversion, int length_modifier) {
    char text[32];
    switch (conversion) {
    case 'u':
        if (length_modifier == 0)
            std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
        else
            std::snprintf(text, sizeof text, "%ju", static_cast<uintmax_t>(static_cast<uintptr_t>(value)));
        break;
    case 'x':
    case 'X': {
        const char* form = conversion == 'x' ? "%jx" : "%jX";
        uintmax_t v = length_modifier == 0 ? static_cast<uint32_t>(value)
                                           : static_cast<uintmax_t>(static_cast<uintptr_t>(value));
        std::snprintf(text, sizeof text, form, v);
        break;
    }
    case 'c':
        text[0] = static_cast<char>(value);
        text[1] = '\0';
        break;
    default:  // d, i
        if (length_modifier == 0)
            std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(value));
        else
            std::snprintf(text, sizeof text, "%jd", static_cast<intmax_t>(value));
        break;
    }
    return text;
}

}  // namespace

size_t MSG_format_text(char* buffer, size_t size, const char* format, const QEL_MSG_ARG* args) {
    Output out(buffer, size);
    int next_arg = 0;
    const char* p = format ? format : "";
    while (*p) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out.put('%');
            ++p;
            continue;
        }
        bool left = false;
        while (*p == '-') {
            left = true;
            ++p;
        }
        size_t width = 0;
        while (*p >= '0' && *p <= '9' && width < 1000)
            width = width * 10 + static_cast<size_t>(*p++ - '0');
        bool has_precision = false;
        size_t precision = 0;
        if (*p == '.') {
            has_precision = true;
            ++p;
            while (*p >= '0' && *p <= '9' && precision < 100000)
                precision = precision * 10 + static_cast<size_t>(*p++ - '0');
        }
        int length_modifier = 0;
        while (*p == 'l' || *p == 'h') {
            if (*p == 'l')
                ++length_modifier;
            ++p;
        }
        char conversion = *p;
        if (!std::strchr("sdiuxXc", conversion) || conversion == '\0') {
            // Not a placeholder we fill: copy it literally, take no argument.
            out.put(start, static_cast<size_t>(p - start));
            continue;
        }
        ++p;
        QEL_MSG_ARG arg = MSG_none();
        if (args && next_arg < QEL_MSG_ARGS)
            arg = args[next_arg];
        ++next_arg;

        std::string text;
        if (arg.kind == QEL_MSG_ARG_TEXT && arg.text)
            text = arg.text;
        else if (arg.kind == QEL_MSG_ARG_NUMBER)
            text = number_text(arg.number, conversion == 's' ? 'd' : conversion, length_modifier);
        else if (conversion != 's' && conversion != 'c')
            text = "0";
        if (has_precision && conversion == 's' && text.size() > precision)
            text.resize(precision);
        put_padded(out, text.data(), text.size(), width, left);
    }
    return out.finish();
}

}  // namespace Kolvane
