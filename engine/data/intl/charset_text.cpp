// charset_text.cpp: conversion, moves, comparison, keys, case and spaces of
// text through the character-set cache.
#include "engine/data/intl/charset_text.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/data/intl/charset_cache.h"
#include "engine/data/values/charset_routines.h"
#include "engine/data/values/comparison.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/text_bytes.h"

namespace Kolvane {

namespace {

// Converts, moves, compares and upper-cases text and builds index keys, taking character sets,
// collations and converters from the cache. CSET_transliterate is the centre: it copies bytes,
// runs one converter or goes through UNICODE_UCS2, and both moves and comparisons rely on it. The
// value layer reaches these functions through a table of three routines, which has to be installed
// first. Errors go to the handler passed in, or to the engine's where a function takes none.
// Losing only trailing space characters of the source does not count as truncation.
constexpr uint8_t kBlank = ' ';
// Room for the text of a value that is not text (a number, a date).
constexpr size_t kPrintedValueRoom = 128;
// Bytes of text kept on the stack while comparing or building keys.
constexpr size_t kLocalTextRoom = 256;
// Text types up to this one get their keys and upper case from loops in this file, without a
// collation from the cache.
constexpr uint16_t kHighestPlainTextType = 3;
// Up to this text type an index key needs no more room than the text; above it the collation is
// asked.
constexpr uint16_t kHighestBytewiseTextType = 4;

void post_transliteration_failed(const ConversionErrors& errors) {
    CONV_post(errors, qel_arith_except, {STATUS_ARG_CODE, qel_transliteration_failed});
}

void post_text_subtype(const ConversionErrors& errors, uint16_t id) {
    CONV_post(errors, qel_arith_except, {STATUS_ARG_CODE, qel_text_subtype, STATUS_ARG_NUMBER, id});
}

uint16_t resolve(uint16_t charset) {
    return charset == kAttachmentCharset ? CONV_resolve_charset(charset, CONV_engine_errors()) : charset;
}

// The value layer takes text types as signed 16-bit numbers; the casts there and back keep the
// bits.
uint16_t resolve_text_type(uint16_t text_type) {
    return static_cast<uint16_t>(CONV_resolve_text_type(static_cast<int16_t>(text_type), CONV_engine_errors()));
}

// One conversion with its errors reported; space_set is the set whose space
// characters may be lost.  *failed is set when an error was posted (and its
// routine returned).
size_t run_converter(const ConverterObject& converter, uint8_t* destination, size_t destination_length,
                     const uint8_t* source, size_t source_length, uint16_t space_set, const ConversionErrors& errors,
                     bool* failed) {
    ConvertResult result;
    size_t consumed;
    const size_t written =
        converter.convert(destination, destination_length, source, source_length, &result, &consumed);
    // With a null destination the call only asks for the room needed, so the result code is not
    // looked at.
    if (!destination || result == ConvertResult::ok)
        return written;
    *failed = true;
    if (result == ConvertResult::short_target) {
        // consumed marks where the converter stopped in the source. If a 2-byte target takes "ab"
        // from "ab   ", the rest is blanks, so 2 is returned and no error is posted.
        if (CSET_is_space_tail(space_set, source, source_length, consumed)) {
            *failed = false;
            return written;
        }
        CONV_post_arith(errors);
        return written;
    }
    post_transliteration_failed(errors);
    return written;
}

// Through UNICODE_UCS2, in a work area of the current pool.
size_t through_pivot(uint16_t to, uint8_t* destination, size_t destination_length, uint16_t from, const uint8_t* source,
                     size_t source_length, const ConversionErrors& errors) {
    // Both sets are checked before anything is converted, so the error carries the id of the set
    // that lacks a converter.
    const CharsetObject* source_set = CSET_charset_object(from);
    if (!source_set || !source_set->to_ucs2) {
        post_text_subtype(errors, from);
        return 0;
    }
    const CharsetObject* target_set = CSET_charset_object(to);
    if (!target_set || !target_set->from_ucs2) {
        post_text_subtype(errors, to);
        return 0;
    }
    ConvertResult result;
    size_t consumed;
    const size_t wide_length = source_set->to_ucs2->convert(nullptr, 0, source, source_length, &result, &consumed);
    // A length enquiry chains the two bounds and needs no text for the second: 5 bytes of NONE
    // need 10 bytes as UNICODE_UCS2, and then 15 as UNICODE_FSS.
    if (!destination)
        return target_set->from_ucs2->convert(nullptr, 0, nullptr, wide_length, &result, &consumed);
    ConversionBlock work;
    // The request is at least 2 bytes so that it is not zero, while the converter is still given
    // the true length.
    uint8_t* wide = work.allocate(std::max<size_t>(wide_length, 2));
    bool failed = false;
    const size_t converted =
        run_converter(*source_set->to_ucs2, wide, wide_length, source, source_length, from, errors, &failed);
    // When the first half fails, the second does not run on partial text.
    if (failed)
        return 0;
    // The source of this half is the wide text, so lost spaces are judged by the space character
    // of UNICODE_UCS2.
    return run_converter(*target_set->from_ucs2, destination, destination_length, wide, converted, CS_UNICODE_UCS2,
                         errors, &failed);
}

// A text value in the given set: its bytes in place, or converted into
// local (kLocalTextRoom bytes) or a block of its own.
struct TextInSet {
    const uint8_t* data = nullptr;
    size_t length = 0;
};
// Converts in two calls: the first asks for the room, the second returns the true length, which
// may be smaller. The result points into local or block, so it must not be used after either is
// gone.
TextInSet text_in_set(uint16_t to, uint16_t from, const uint8_t* text, size_t length, uint8_t* local,
                      ConversionBlock& block, const ConversionErrors& errors) {
    const size_t needed = CSET_transliterate(to, nullptr, 0, from, text, length, errors);
    uint8_t* target = local;
    if (needed > kLocalTextRoom)
        target = block.allocate(needed);
    return {target, CSET_transliterate(to, target, std::max(needed, size_t{1}), from, text, length, errors)};
}

// Swaps the order: the table passes the source first, CSET_move_text takes the target first.
void routine_transliterate(const ValueDescriptor& source, const ValueDescriptor& target,
                           const ConversionErrors& errors) {
    CSET_move_text(target, source, errors);
}

size_t routine_convert_bytes(uint16_t to, uint8_t* target, size_t target_length, uint16_t from, const uint8_t* source,
                             size_t length, const ConversionErrors& errors) {
    return CSET_transliterate(to, target, target_length, from, source, length, errors);
}

int routine_compare_text(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors& errors) {
    return CSET_compare_text(a, b, errors);
}

// Has static storage because its address is handed to the value layer. The order of the routines
// must match the fields of CharsetRoutines.
constexpr CharsetRoutines kRoutines{routine_transliterate, routine_convert_bytes, routine_compare_text};

// The space character of a set: its bytes and length (a blank for an
// unknown set).
struct Space {
    const uint8_t* bytes;
    size_t length;
};
// The length is at least 1 in every case, which the modulo in CSET_is_space_tail and
// CSET_pad_spaces depends on. The bytes belong to the character set object or to kBlank, not to
// the caller.
Space space_of(uint16_t charset_id) {
    const CharsetObject* charset = CSET_charset_object(charset_id);
    if (!charset || !charset->space_length || !charset->space)
        return {&kBlank, 1};
    return {charset->space, charset->space_length};
}

}  // namespace

void CSET_install_charset_routines() {
    // Lets several databases or threads ask for the installation while it happens once.
    static std::once_flag once;
    std::call_once(once, [] { CONV_install_charset_routines(&kRoutines); });
}

// The database is not used, as the routines are shared by the whole process.
void CSET_initialize(DatabaseRecord*) { CSET_install_charset_routines(); }

size_t CSET_transliterate(uint16_t to, uint8_t* destination, size_t destination_length, uint16_t from,
                          const uint8_t* source, size_t source_length, const ConversionErrors& errors) {
    to = resolve(to);
    from = resolve(from);
    // A NONE or OCTETS target takes the source bytes unchanged, whatever their set, so this comes
    // before any search for a converter. If the target is too short and the lost tail is more than
    // spaces of the source set, the error is posted and 0 returned, although the bytes that fitted
    // have been copied.
    if (to == CS_NONE || to == CS_OCTETS) {
        if (!destination)
            return source_length;
        const size_t n = std::min(destination_length, source_length);
        if (n)
            std::memmove(destination, source, n);
        if (n == source_length || CSET_is_space_tail(from, source, source_length, n))
            return n;
        CONV_post_arith(errors);
        return 0;
    }
    // Tested before the OCTETS case below, so an empty value converts into any set without an
    // error.
    if (!source_length)
        return 0;
    // OCTETS bytes stand for no characters, so there is nothing to map into another set. This also
    // applies to length enquiries.
    if (from == CS_OCTETS) {
        post_transliteration_failed(errors);
        return 0;
    }
    if (const ConverterObject* converter = CSET_find_converter(to, from)) {
        bool failed = false;
        return run_converter(*converter, destination, destination_length, source, source_length, from, errors, &failed);
    }
    return through_pivot(to, destination, destination_length, from, source, source_length, errors);
}

void CSET_move_text(const ValueDescriptor& target, const ValueDescriptor& source, const ConversionErrors& errors) {
    // Room for the printed form of a number or a date; text may point here, so the buffer has to
    // last until the copy is done.
    uint8_t printed[kPrintedValueRoom];
    int16_t source_type = 0;
    const uint8_t* text = nullptr;
    const size_t length = CONV_get_text(source, &source_type, &text, printed, sizeof printed, errors);
    const uint16_t from = CSET_charset_of(static_cast<uint16_t>(source_type));
    const uint16_t to = CSET_charset_of(static_cast<uint16_t>(target.sub_type));

    const size_t room = CONV_text_room(target);
    // A VARCHAR starts with a 2-byte count, and its text follows.
    uint8_t* out = target.address + (target.dtype == DT_VARCHAR ? 2 : 0);
    size_t written;
    bool truncated = false;
    if (from == to || to == CS_NONE || to == CS_OCTETS) {
        written = std::min(room, length);
        if (written)
            std::memmove(out, text, written);
        // Only remembered here, so that the padding, terminator or count below is written before
        // the error is posted. In the other branch CSET_transliterate posts its errors itself,
        // before those steps.
        truncated = written < length && !CSET_is_space_tail(from, text, length, written);
    } else {
        written = CSET_transliterate(to, out, room, from, text, length, errors);
    }
    switch (target.dtype) {
    case DT_CHAR:
        // Fills the rest of the field with the target set's space, which need not be a single
        // blank.
        CSET_pad_spaces(to, out + written, room - written);
        break;
    case DT_CSTRING:
        // A target of length 0 has no byte for the terminator.
        if (target.length)
            out[written] = '\0';
        break;
    case DT_VARCHAR:
        // The count itself takes 2 bytes, so a shorter target cannot hold one.
        if (target.length >= 2)
            CONV_set_varchar_count(target.address, written);
        break;
    default:
        CONV_post_badblk(errors);
        return;
    }
    if (truncated)
        CONV_post_arith(errors);
}

// The higher text type number decides the collation, and the other text is converted into its set.
// For types 0 and 3 the choice is 3, so the type 0 text is converted to UNICODE_FSS before
// comparing.
int CSET_compare_text(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors& errors) {
    // One buffer for each side, since both values may need printing and both texts are in use at
    // the same time.
    uint8_t printed_a[kPrintedValueRoom], printed_b[kPrintedValueRoom];
    int16_t type_a = 0, type_b = 0;
    const uint8_t* text_a = nullptr;
    const uint8_t* text_b = nullptr;
    size_t length_a = CONV_get_text(a, &type_a, &text_a, printed_a, sizeof printed_a, errors);
    size_t length_b = CONV_get_text(b, &type_b, &text_b, printed_b, sizeof printed_b, errors);
    const uint16_t first = resolve_text_type(static_cast<uint16_t>(type_a));
    const uint16_t second = resolve_text_type(static_cast<uint16_t>(type_b));
    const uint16_t chosen = std::max(first, second);

    uint8_t local[kLocalTextRoom];
    ConversionBlock block;
    const uint16_t set_first = CSET_charset_of(first), set_second = CSET_charset_of(second);
    // Two text types of one set, such as 3 and 259 (0x0103), need no conversion; they differ only
    // in collation.
    if (first != second && set_first != set_second) {
        if (chosen == first) {
            // At most one side is converted, so one local buffer and one block are enough.
            const TextInSet converted = text_in_set(set_first, set_second, text_b, length_b, local, block, errors);
            text_b = converted.data;
            length_b = converted.length;
        } else {
            const TextInSet converted = text_in_set(set_second, set_first, text_a, length_a, local, block, errors);
            text_a = converted.data;
            length_a = converted.length;
        }
    }
    const CollationObject* collation = CSET_text_type_object(chosen);
    if (!collation) {
        post_text_subtype(errors, chosen);
        return 0;
    }
    const int order = collation->compare(length_a, text_a, length_b, text_b);
    // Reduces whatever sign the collation returns to -1, 0 or 1.
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The collation is looked up once and kept in *cached, so the caller starts with null and must
// reset it before reading another text type. At the end of the text, or at bytes that do not
// decode, it returns 0 and moves nothing; a real character 0 also returns 0 but reduces
// *remaining.
uint16_t CSET_next_char(const CollationObject** cached, uint16_t text_type, const uint8_t** text, size_t* remaining) {
    if (!*cached) {
        *cached = CSET_text_type_object(text_type);
        if (!*cached)
            post_text_subtype(CONV_engine_errors(), text_type);
    }
    uint16_t code = 0;
    const int used = (*cached)->char_to_wide(&code, *text, *remaining);
    if (used < 0)
        return 0;
    *text += used;
    *remaining -= static_cast<size_t>(used);
    return code;
}

size_t CSET_index_key_length(uint16_t key_type, size_t length) {
    size_t key = length;
    if (key_type > kIndexKeyTextBase + kHighestBytewiseTextType) {
        const auto text_type = static_cast<uint16_t>(key_type - kIndexKeyTextBase);
        const CollationObject* collation = CSET_text_type_object(text_type);
        if (!collation)
            post_text_subtype(CONV_engine_errors(), text_type);
        key = collation->key_length(length);
    }
    // The cap limits only what a collation adds. The next step raises the result to the text
    // length again, so a text longer than the cap still gets its full length.
    key = std::min(key, kMaxTextKeyLength);
    return std::max(key, length);
}

// Returns the number of key bytes written. Three key types name their text type directly; for the
// others it is the distance from kIndexKeyTextBase. key_flag reaches the collation only, so the
// plain types ignore it.
size_t CSET_make_index_key(uint16_t key_type, const ValueDescriptor& value, const ValueDescriptor& key,
                           uint16_t key_flag) {
    uint16_t text_type;
    switch (key_type) {
    case kIndexKeyNone:
        text_type = CS_NONE;
        break;
    case kIndexKeyOctets:
        text_type = CS_OCTETS;
        break;
    case kIndexKeyFss:
        text_type = CS_UNICODE_FSS;
        break;
    default:
        text_type = static_cast<uint16_t>(key_type - kIndexKeyTextBase);
        break;
    }
    uint8_t buffer[kMaxTextKeyLength + 2];
    const uint8_t* text = nullptr;
    // text may point into the buffer, so the key has to be built before this function returns.
    size_t length = CONV_get_text_in_type(value, static_cast<int16_t>(text_type), &text, buffer, sizeof buffer,
                                          CONV_engine_errors());
    // Follows the same steps as the built-in collations' string_to_key: cut to the key's room,
    // then strip pads. "ab  " gives a key of 2 bytes, a text of blanks an empty one, and OCTETS
    // loses zero bytes instead of blanks.
    if (text_type <= kHighestPlainTextType) {
        const uint8_t pad = text_type == CS_OCTETS ? 0 : kBlank;
        length = std::min<size_t>(length, key.length);
        while (length && text[length - 1] == pad)
            --length;
        if (length)
            std::memmove(key.address, text, length);
        return length;
    }
    const CollationObject* collation = CSET_text_type_object(text_type);
    if (!collation)
        post_text_subtype(CONV_engine_errors(), text_type);
    return collation->string_to_key(length, text, key.length, key.address, key_flag);
}

// Changes the value in place, which is why the const of the text pointer is cast away. Values that
// are not text are left alone.
void CSET_upper_value(const ValueDescriptor& value) {
    if (!CONV_is_text_type(value.dtype))
        return;
    const TextBytes text = CONV_text_bytes(value);
    auto* bytes = const_cast<uint8_t*>(text.data);
    const uint16_t text_type = resolve_text_type(static_cast<uint16_t>(value.sub_type));
    if (text_type > kHighestPlainTextType) {
        const CollationObject* collation = CSET_text_type_object(text_type);
        if (!collation)
            post_text_subtype(CONV_engine_errors(), text_type);
        // Source and destination are the same buffer, so upper_string has to work in place;
        // passing the same length twice keeps the result inside the value.
        collation->upper_string(text.length, bytes, text.length, bytes);
        return;
    }
    if (text_type == CS_OCTETS)
        return;
    // Only ASCII letters change. In UNICODE_FSS the bytes of longer characters are 0x80 or above,
    // so the loop passes over them.
    for (size_t i = 0; i < text.length; ++i)
        if (bytes[i] >= 'a' && bytes[i] <= 'z')
            bytes[i] = static_cast<uint8_t>(bytes[i] - 32);
}

// Follows the same division by text type as CSET_upper_value, so single characters and whole
// values are raised by the same rule.
uint16_t CSET_upper_char(uint16_t text_type, uint16_t character) {
    text_type = resolve_text_type(text_type);
    if (text_type > kHighestPlainTextType) {
        const CollationObject* collation = CSET_text_type_object(text_type);
        if (!collation)
            post_text_subtype(CONV_engine_errors(), text_type);
        return collation->upper_char(character);
    }
    if (text_type == CS_OCTETS)
        return character;
    return character >= 'a' && character <= 'z' ? static_cast<uint16_t>(character - 32) : character;
}

// The space pattern starts anew at offset, so offset must lie on a character boundary. An empty
// tail counts as spaces, which is why a source used up completely is not reported as truncated.
bool CSET_is_space_tail(uint16_t charset_id, const uint8_t* text, size_t length, size_t offset) {
    const Space space = space_of(charset_id);
    for (size_t i = offset, k = 0; i < length; ++i, k = (k + 1) % space.length)
        if (text[i] != space.bytes[k])
            return false;
    return true;
}

// Repeats the space bytes from the start of the buffer. With a 2-byte space and a length of 5, two
// whole spaces are written and then the first byte of a third.
void CSET_pad_spaces(uint16_t charset_id, uint8_t* buffer, size_t length) {
    const Space space = space_of(charset_id);
    for (size_t i = 0; i < length; ++i)
        buffer[i] = space.bytes[i % space.length];
}

// The value supplies only its character set; the padding goes into the buffer.
void CSET_pad_value(const ValueDescriptor& value, uint8_t* buffer, size_t length) {
    CSET_pad_spaces(CONV_charset_of(value), buffer, length);
}

}  // namespace Kolvane
