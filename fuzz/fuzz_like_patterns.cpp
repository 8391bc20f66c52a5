// fuzz_like_patterns.cpp: patterns from outside (LIKE, MATCHES, CONTAINING,
// SLEUTH merge and check) against texts under each built-in text type.
// Whatever the bytes, each predicate answers or posts its error with the
// code in the vector, reads nothing outside its operands, and the merge
// writes nothing past its buffer.
//
// Input: byte 0 the text type (low 2 bits) and the SLEUTH flags (bit 2),
// byte 1 the LIKE escape character (0: none), byte 2 the length of the
// text, then the text and the pattern; a pattern holding a 0xFF byte is
// split there into pattern and SLEUTH control string.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/data/intl/builtin_collations.h"
#include "engine/shared/base/engine_errors.h"

using namespace Kolvane;

namespace Kolvane::fuzz {

// A text type of each built-in kind, made once.
inline const CollationObject& fuzz_text_type(uint16_t id) {
    static CollationObject* types[4] = {};
    if (!types[id])
        types[id] = INTL_builtin_texttype_maker(id)(MEM_default_pool(), id);
    return *types[id];
}

// Runs body; a throw must carry an error in the thread's vector.
template <class Body>
void checked(Body body) {
    QEL_STATUS* status = ERRS_status_vector();
    status[0] = 1;
    status[1] = 0;
    status[2] = 0;
    try {
        body();
    } catch (const status_exception&) {
        if (status[0] != 1 || status[1] == 0)
            __builtin_trap();
    }
}

}  // namespace Kolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4000)
        return 0;
    const CollationObject& type = Kolvane::fuzz::fuzz_text_type(data[0] & 3);
    const uint16_t flags = (data[0] >> 2) & 1;
    const uint16_t escape = data[1];
    const size_t text_length = std::min<size_t>(data[2], size - 3);
    // Each operand in storage of exactly its size, so that a read past it is seen.
    const std::vector<uint8_t> text(data + 3, data + 3 + text_length);
    const uint8_t* rest = data + 3 + text_length;
    const size_t rest_length = size - 3 - text_length;
    const uint8_t* cut = static_cast<const uint8_t*>(std::memchr(rest, 0xFF, rest_length));
    const size_t pattern_length = cut ? static_cast<size_t>(cut - rest) : rest_length;
    const std::vector<uint8_t> pattern(rest, rest + pattern_length);
    const std::vector<uint8_t> control(cut ? cut + 1 : rest + rest_length, rest + rest_length);

    using Kolvane::fuzz::checked;
    checked([&] { type.like(text.data(), text.size(), pattern.data(), pattern.size(), escape); });
    checked([&] { type.matches(text.data(), text.size(), pattern.data(), pattern.size()); });
    checked([&] { type.contains(text.data(), text.size(), pattern.data(), pattern.size()); });
    // The check reads its pattern as the merge writes it (16-bit for the
    // multibyte type): merge first, then check against the merge's output.
    for (size_t room : {size_t{0}, pattern.size(), size_t{8192}}) {
        std::vector<uint8_t> merged(room);
        size_t merged_length = 0;
        checked([&] {
            merged_length = type.matching2_merge(pattern.data(), pattern.size(), control.data(), control.size(),
                                                 merged.data(), merged.size());
        });
        if (merged_length > room)
            __builtin_trap();
        merged.resize(merged_length);
        checked([&] { type.matching2_check(flags, text.data(), text.size(), merged.data(), merged.size()); });
    }
    return 0;
}
