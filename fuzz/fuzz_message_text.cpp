// fuzz_message_text.cpp: message formats come from files written outside
// the programs; the formatter must fill any of them safely.  The input is a
// format text followed by the texts of the arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors/message_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Split at NUL bytes: the first piece is the format, the rest arguments.
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    QEL_MSG_ARG args[QEL_MSG_ARGS];
    for (int i = 0; i < QEL_MSG_ARGS; ++i) {
        size_t piece = static_cast<size_t>(i) + 1;
        if (piece >= pieces.size())
            args[i] = Kolvane::MSG_none();
        else if (!pieces[piece].empty() && pieces[piece][0] == '#')
            args[i] = Kolvane::MSG_number(static_cast<intptr_t>(std::hash<std::string>{}(pieces[piece])));
        else
            args[i] = Kolvane::MSG_text(pieces[piece].c_str());
    }
    for (size_t buffer_size : {0, 1, 7, 128}) {
        std::vector<char> buffer(buffer_size + 1, '\x7f');
        size_t length = Kolvane::MSG_format_text(buffer.data(), buffer_size, pieces[0].c_str(), args);
        if (buffer[buffer_size] != '\x7f')
            __builtin_trap();  // wrote past the size it was given
        if (buffer_size && length < buffer_size && buffer[length] != '\0')
            __builtin_trap();
    }
    return 0;
}
