// text_move.cpp: text to text moves.
#include "engine/data/values/text_move.h"

#include <algorithm>

#include "engine/data/values/charset_routines.h"
#include "engine/data/values/text_bytes.h"

namespace Kolvane {

void CONV_move_text(const ValueDescriptor& source, const ValueDescriptor& target, const ConversionErrors& errors) {
    const uint16_t from = CONV_resolve_charset(CONV_text_type_charset(source.sub_type), errors);
    const uint16_t to = CONV_resolve_charset(CONV_text_type_charset(target.sub_type), errors);
    if (from != to && to != CS_NONE && from != CS_OCTETS && to != CS_OCTETS && from != CS_ATTACHMENT &&
        to != CS_ATTACHMENT) {
        if (!errors.in_engine) {
            CONV_post_arith(errors);
            return;
        }
        CONV_charset_routines().transliterate(source, target, errors);
        return;
    }
    const TextBytes text = CONV_text_bytes(source);
    CONV_store_text(text.data, text.length, target, errors);
}

void CONV_move_ascii(const char* text, size_t length, const ValueDescriptor& target, const ConversionErrors& errors) {
    if (!errors.in_engine) {
        CONV_store_text(reinterpret_cast<const uint8_t*>(text), length, target, errors);
        return;
    }
    const auto n = static_cast<uint16_t>(std::min<size_t>(length, UINT16_MAX));
    const ValueDescriptor source = CONV_describe_text(DT_CHAR, CS_ASCII, n, const_cast<char*>(text));
    CONV_move_text(source, target, errors);
}

void CONV_text_to_ascii(const ValueDescriptor& source, const ValueDescriptor& temporary,
                        const ConversionErrors& errors) {
    if (errors.in_engine) {
        CONV_move_text(source, temporary, errors);
        return;
    }
    const TextBytes text = CONV_text_bytes(source);
    CONV_store_text(text.data, text.length, temporary, errors);
}

}  // namespace Kolvane
