// fuzz_status_text.cpp: status vectors arrive from other processes and the
// wire; turning any well-formed vector into text must stay within the
// caller's buffer.  The input chooses the clusters: kinds, codes, numbers and
// the texts of string arguments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi.h"

namespace {

const int kKinds[] = {STATUS_ARG_CODE,   STATUS_ARG_STRING, STATUS_ARG_COUNTED, STATUS_ARG_NUMBER,
                      STATUS_ARG_TEXT,   STATUS_ARG_OTHER,  STATUS_ARG_UNIX,    STATUS_ARG_DOS,
                      STATUS_ARG_WIN32,  STATUS_ARG_WARNING};

}  // namespace

// Builds one well-formed vector from the input, then renders it cluster by cluster into buffers of
// four sizes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Texts live in one arena so every string argument stays valid.
    std::string arena(reinterpret_cast<const char*>(data), size);
    // Added before any pointer into the arena is taken, since growth could move the text. It also
    // keeps the arena non-empty, so the modulo by its size is defined even for empty input.
    arena.push_back('\0');
    std::vector<QEL_STATUS> vector(QEL_STATUS_LENGTH, 0);
    size_t pos = 0, word = 0;
    // Big-endian; exhausted input gives a shorter number or 0, so with one byte 0x12 left next(2)
    // is 0x12.
    auto next = [&](size_t n) -> uint32_t {
        uint32_t v = 0;
        for (size_t i = 0; i < n && pos < size; ++i)
            v = v << 8 | data[pos++];
        return v;
    };
    vector[word++] = STATUS_ARG_CODE;
    vector[word++] = static_cast<QEL_STATUS>(0x14000000u | (next(1) & 0x1f) << 16 | (next(2) & 0x3fff));
    // The longest cluster, a counted string, takes three words, so one slot always remains for the
    // end marker.
    while (pos < size && word + 3 < QEL_STATUS_LENGTH) {
        int kind = kKinds[next(1) % (sizeof kKinds / sizeof kKinds[0])];
        vector[word++] = kind;
        switch (kind) {
        case STATUS_ARG_STRING:
        case STATUS_ARG_TEXT: {
            size_t start = next(1) % arena.size();
            vector[word++] = reinterpret_cast<QEL_STATUS>(arena.c_str() + start);
            break;
        }
        case STATUS_ARG_COUNTED: {
            size_t start = next(1) % arena.size();
            // Cut to what follows start: with an 11-byte arena and start 8, a length of 200
            // becomes 3.
            size_t length = std::min<size_t>(next(1), arena.size() - start);
            vector[word++] = static_cast<QEL_STATUS>(length);
            vector[word++] = reinterpret_cast<QEL_STATUS>(arena.c_str() + start);
            break;
        }
        case STATUS_ARG_CODE:
        case STATUS_ARG_WARNING:
            vector[word++] = static_cast<QEL_STATUS>(0x14000000u | (next(1) & 0x1f) << 16 | (next(2) & 0x3fff));
            break;
        default:
            // Through int32_t, so 0xFFFFFFFF is stored as -1.
            vector[word++] = static_cast<int32_t>(next(4));
            break;
        }
    }
    vector[word] = STATUS_ARG_END;

    for (size_t buffer_size : {1, 16, 128, 1024}) {
        // One guard byte lies past the size the callee is told; a change to it reveals an overrun.
        std::vector<char> buffer(buffer_size + 1, '\x7f');
        const QEL_STATUS* cursor = vector.data();
        for (int clusters = 0; clusters < QEL_STATUS_LENGTH; ++clusters) {
            if (vtd__status_text(buffer.data(), buffer_size, &cursor) == 0)
                break;
            if (buffer[buffer_size] != '\x7f')
                __builtin_trap();
            // The end marker is inside the vector, so even one past its last word is too far.
            if (cursor < vector.data() || cursor >= vector.data() + QEL_STATUS_LENGTH)
                __builtin_trap();
        }
    }
    QEL_LONG sqlcode;
    vtd__sqlcode_ref(vector.data(), &sqlcode);
    return 0;
}
