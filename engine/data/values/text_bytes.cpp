// text_bytes.cpp: reading and storing the bytes of text values.
#include "engine/data/values/text_bytes.h"

#include <algorithm>
#include <cstring>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

namespace {

constexpr uint8_t kBlank = ' ';

}  // namespace

TextBytes CONV_text_bytes(const ValueDescriptor& d) {
    TextBytes text;
    switch (d.dtype) {
    case DT_CHAR:
        text = {d.address, d.length};
        break;
    case DT_CSTRING:
        if (d.length) {
            const size_t room = d.length - 1u;
            const void* nul = room ? std::memchr(d.address, '\0', room) : nullptr;
            text = {d.address, nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - d.address) : room};
        }
        break;
    case DT_VARCHAR:
        if (d.length >= 2)
            text = {d.address + 2, std::min<size_t>(CONV_varchar_count(d.address), d.length - 2u)};
        break;
    default:
        break;
    }
    if (!text.length)
        text.data = d.address;
    return text;
}

size_t CONV_text_room(const ValueDescriptor& d) {
    switch (d.dtype) {
    case DT_CHAR:
        return d.length;
    case DT_CSTRING:
        return d.length ? d.length - 1u : 0;
    case DT_VARCHAR:
        return d.length >= 2 ? d.length - 2u : 0;
    default:
        return 0;
    }
}

void CONV_store_text(const uint8_t* bytes, size_t length, const ValueDescriptor& target,
                     const ConversionErrors& errors) {
    const size_t room = CONV_text_room(target);
    const size_t fits = std::min(length, room);
    switch (target.dtype) {
    case DT_CHAR: {
        if (fits)
            std::memmove(target.address, bytes, fits);
        const bool octets = CONV_resolve_charset(CONV_text_type_charset(target.sub_type), errors) == CS_OCTETS;
        if (room > fits)
            std::memset(target.address + fits, octets ? 0 : kBlank, room - fits);
        break;
    }
    case DT_CSTRING:
        if (!target.length)
            break;
        if (fits)
            std::memmove(target.address, bytes, fits);
        target.address[fits] = '\0';
        break;
    case DT_VARCHAR:
        if (target.length < 2)
            break;
        if (fits)
            std::memmove(target.address + 2, bytes, fits);
        CONV_set_varchar_count(target.address, fits);
        break;
    default:
        CONV_post_badblk(errors);
        return;
    }
    for (size_t i = fits; i < length; ++i) {
        if (bytes[i] != kBlank) {
            CONV_post_arith(errors);
            return;
        }
    }
}

int CONV_compare_text_bytes(TextBytes a, TextBytes b) {
    const size_t common = std::min(a.length, b.length);
    if (common) {
        const int order = std::memcmp(a.data, b.data, common);
        if (order)
            return order < 0 ? -1 : 1;
    }
    const TextBytes& longer = a.length > b.length ? a : b;
    const int sign = a.length > b.length ? 1 : -1;
    for (size_t i = common; i < longer.length; ++i) {
        if (longer.data[i] != kBlank)
            return longer.data[i] > kBlank ? sign : -sign;
    }
    return 0;
}

uint16_t CONV_resolve_charset(uint16_t charset, const ConversionErrors& errors) {
    if (charset != CS_ATTACHMENT || !errors.in_engine)
        return charset;
    const EngineContext* context = ENG_current_context();
    return context && context->attachment ? context->attachment->charset : CS_NONE;
}

int16_t CONV_resolve_text_type(int16_t text_type, const ConversionErrors& errors) {
    const uint16_t charset = CONV_resolve_charset(CONV_text_type_charset(text_type), errors);
    return CONV_make_text_type(charset, CONV_text_type_collation(text_type));
}

}  // namespace Kolvane
