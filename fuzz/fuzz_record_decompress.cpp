// fuzz_record_decompress.cpp: compressed record images and difference strings
// come from disk pages; expanding or applying any bytes must stay inside the
// caller's buffers (damage is a bugcheck, thrown).  A read of a prefix
// stays inside them too and, of an image the whole read accepts, gives the
// whole read's first bytes.  Also checks that compressing the input and
// expanding it again gives the input back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/config/config.h"
#include "common/errors/exceptions.h"
#include "engine/storage/records/record_compression.h"

using namespace Kolvane;

// A bugcheck looks its text up in the message file, which reads the
// configuration: without a configuration file the defaults serve.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    return 0;
}

// Input: one byte of mode (bit 0: differences; bit 1: a prefix read too, of
// mode >> 2 bytes), two bytes of output length (big-endian), then the stored
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const uint8_t mode = data[0];
    const size_t capacity = static_cast<size_t>(data[1]) << 8 | data[2];
    const std::vector<uint8_t> stored(data + 3, data + size);  // exact size: no slack to over-read into
    std::vector<uint8_t> output(capacity, 0x20);
    try {
        if (mode & 1) {
            SQZ_apply_differences(output.data(), output.size(), stored.data(), stored.data() + stored.size());
        } else {
            uint8_t* end = SQZ_decompress(stored.data(), stored.size(), output.data(), output.data() + output.size());
            if (end < output.data() || end > output.data() + output.size())
                __builtin_trap();
        }
    } catch (const status_exception&) {
        // damage found and reported
    }
    if ((mode & 3) == 2) {
        const size_t want = mode >> 2;
        std::vector<uint8_t> part(capacity, 0x20);
        bool whole_read = false;
        try {
            const uint8_t* end =
                SQZ_decompress(stored.data(), stored.size(), output.data(), output.data() + output.size());
            whole_read = true;
            uint8_t* part_end =
                SQZ_decompress_prefix(stored.data(), stored.size(), part.data(), part.data() + part.size(), want);
            const size_t whole = static_cast<size_t>(end - output.data());
            const size_t got = static_cast<size_t>(part_end - part.data());
            if (got > whole || got < std::min(want, whole) || std::memcmp(part.data(), output.data(), got) != 0)
                __builtin_trap();
        } catch (const status_exception&) {
            if (whole_read)
                __builtin_trap();  // a prefix of a sound image is sound
            try {
                uint8_t* part_end = SQZ_decompress_prefix(stored.data(), stored.size(), part.data(),
                                                          part.data() + part.size(), want);
                if (part_end < part.data() || part_end > part.data() + part.size())
                    __builtin_trap();
            } catch (const status_exception&) {
                // damage within the prefix found and reported
            }
        }
    }

    if (stored.size() <= kSqzMaxRecordLength) {
        CompressionControl control;
        std::vector<uint8_t> image(SQZ_length(stored.data(), stored.size(), control));
        SQZ_compress(control, stored.data(), image.data());
        std::vector<uint8_t> back(stored.size());
        uint8_t* end = SQZ_decompress(image.data(), image.size(), back.data(), back.data() + back.size());
        if (static_cast<size_t>(end - back.data()) != stored.size() || back != stored)
            __builtin_trap();
    }
    return 0;
}
