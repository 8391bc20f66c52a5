// fuzz_charset_convert.cpp: bytes from outside converted between every pair
// of built-in character sets, by the converters themselves and through the
// character-set cache.  Every converter stays inside its destination, never
// reports more consumed than it was given, never writes more than the room
// it asked for, and the cache's conversion answers or posts an error.
//
// Input: byte 0 the source set and byte 1 the target set (each mod 5 over
// NONE, BINARY, ASCII, UNICODE_FSS, UNICODE_UCS2), byte 2 the room of a short
// destination, then the text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/intl/charset_cache.h"
#include "engine/data/intl/charset_text.h"
#include "engine/shared/base/engine_errors.h"

using namespace Kolvane;

namespace {

constexpr uint16_t kSets[5] = {0, 1, 2, 3, 8};

void ignore(QEL_STATUS, std::initializer_list<QEL_STATUS>) {}
constexpr ConversionErrors kReturning{ignore, true};

void run_converter(const ConverterObject& converter, const std::vector<uint8_t>& source, size_t room) {
    ConvertResult error;
    size_t consumed;
    const size_t needed = converter.convert(nullptr, 0, source.data(), source.size(), &error, &consumed);
    for (size_t capacity : {room, needed}) {
        // One byte more than the capacity, so that even an empty destination
        // has an address (a null one asks for the size instead).
        std::vector<uint8_t> out(capacity + 1);
        const size_t written = converter.convert(out.data(), capacity, source.data(), source.size(), &error, &consumed);
        if (written > capacity || consumed > source.size())
            __builtin_trap();
        // With the room it asked for, only a bad character stops it.
        if (capacity == needed && error == ConvertResult::short_target)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 8000)
        return 0;
    const uint16_t from = kSets[data[0] % 5];
    const uint16_t to = kSets[data[1] % 5];
    const size_t room = data[2];
    const std::vector<uint8_t> source(data + 3, data + size);

    if (const CharsetObject* charset = CSET_charset_object(from)) {
        if (charset->to_ucs2)
            run_converter(*charset->to_ucs2, source, room);
        if (charset->from_ucs2)
            run_converter(*charset->from_ucs2, source, room);
    }
    if (const ConverterObject* direct = CSET_find_converter(to, from))
        run_converter(*direct, source, room);

    const size_t needed = CSET_transliterate(to, nullptr, 0, from, source.data(), source.size(), kReturning);
    for (size_t capacity : {room, needed}) {
        std::vector<uint8_t> out(capacity + 1);
        if (CSET_transliterate(to, out.data(), capacity, from, source.data(), source.size(), kReturning) > capacity)
            __builtin_trap();
        QEL_STATUS* status = ERRS_status_vector();
        status[0] = 1;
        status[1] = 0;
        try {
            CSET_transliterate(to, out.data(), capacity, from, source.data(), source.size(), CONV_engine_errors());
        } catch (const status_exception&) {
            if (status[1] == 0)
                __builtin_trap();
        }
    }
    return 0;
}
