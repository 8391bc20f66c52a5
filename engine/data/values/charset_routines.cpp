// charset_routines.cpp: the installed table of character-set routines and
// the plain ones that stand in until the character-set level installs its
// own.
#include "engine/data/values/charset_routines.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/data/values/text_bytes.h"

namespace Kolvane {

namespace {

// The sets whose 7-bit bytes the plain routines carry over unchanged.
bool plain_charset(uint16_t charset) {
    return charset == CS_NONE || charset == CS_OCTETS || charset == CS_ASCII || charset == CS_UNICODE_FSS;
}

// Whether bytes of source_charset may be carried into target_charset as
// they are; posts `transliteration_failed` (and answers false) when not.
bool plain_check(uint16_t target_charset, uint16_t source_charset, const uint8_t* bytes, size_t length,
                 const ConversionErrors& errors) {
    if (!plain_charset(target_charset) || !plain_charset(source_charset)) {
        CONV_post(errors, qel_transliteration_failed);
        return false;
    }
    // NONE and OCTETS take any byte; ASCII and UNICODE_FSS take what every
    // one of these sets spells alike, the 7-bit bytes.
    if (target_charset == CS_NONE || target_charset == CS_OCTETS)
        return true;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] & 0x80) {
            CONV_post(errors, qel_transliteration_failed);
            return false;
        }
    }
    return true;
}

void plain_transliterate(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
    const TextBytes text = CONV_text_bytes(source);
    const uint16_t from = CONV_resolve_charset(CONV_text_type_charset(source.sub_type), errors);
    const uint16_t to = CONV_resolve_charset(CONV_text_type_charset(target.sub_type), errors);
    if (!plain_check(to, from, text.data, text.length, errors))
        return;
    CONV_store_text(text.data, text.length, target, errors);
}

size_t plain_convert_bytes(uint16_t target_charset, uint8_t* target, size_t target_length, uint16_t source_charset,
                           const uint8_t* source, size_t length, const ConversionErrors& errors) {
    if (!target)
        return length;
    if (!plain_check(target_charset, source_charset, source, length, errors))
        return 0;
    const size_t n = std::min(length, target_length);
    if (n)
        std::memmove(target, source, n);
    if (n < length)
        CONV_post_arith(errors);
    return n;
}

int plain_compare_text(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors&) {
    return CONV_compare_text_bytes(CONV_text_bytes(a), CONV_text_bytes(b));
}

constexpr CharsetRoutines kPlainRoutines{plain_transliterate, plain_convert_bytes, plain_compare_text};

std::atomic<const CharsetRoutines*> installed{&kPlainRoutines};

}  // namespace

void CONV_install_charset_routines(const CharsetRoutines* routines) {
    installed.store(routines ? routines : &kPlainRoutines, std::memory_order_release);
}

const CharsetRoutines& CONV_charset_routines() { return *installed.load(std::memory_order_acquire); }

const CharsetRoutines& CONV_plain_charset_routines() { return kPlainRoutines; }

}  // namespace Kolvane
