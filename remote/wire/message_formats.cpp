// message_formats: a bounded reader over the message declarations of a BLR,
// the layouts it builds, and the blr_d_float rewrite.
#include "remote/wire/message_formats.h"

#include <memory>

#include "engine/data/values/data_types.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// Reads bytes and little-endian words of a BLR, never past its end; once a
// read fails every later one fails too.
class BlrReader {
public:
    BlrReader(const uint8_t* blr, uint32_t length) : blr_(blr), length_(length) {}
    bool byte(uint8_t* value) {
        if (failed_ || at_ >= length_) {
            failed_ = true;
            return false;
        }
        *value = blr_[at_++];
        return true;
    }
    // Low byte first: 0x05 then 0x01 gives 261. The value is left untouched when either byte is
    // missing.
    bool word(uint16_t* value) {
        uint8_t low = 0;
        uint8_t high = 0;
        if (!byte(&low) || !byte(&high)) {
            return false;
        }
        *value = static_cast<uint16_t>(low | high << 8);
        return true;
    }
    bool at_end() const { return at_ >= length_; }
    // Has no bounds check of its own, so callers test at_end() first.
    uint8_t peek() const { return blr_[at_]; }
    uint32_t offset() const { return at_; }

private:
    const uint8_t* blr_;
    uint32_t length_;
    uint32_t at_ = 0;
    bool failed_ = false;
};

struct Field {
    ValueDescriptor descriptor;
    uint32_t alignment = 1;
    uint32_t length = 0;  // may exceed 16 bits (a VARCHAR of 65535): refused by the caller
};

// When typed, the charset word precedes the length word, and the short-circuit keeps that order.
// Otherwise the charset stays CS_ATTACHMENT. The extra bytes are the VARCHAR prefix: a declared
// length of 10 gives a field of 12.
bool text_field(BlrReader& reader, Field* field, uint8_t dtype, bool typed, uint32_t extra) {
    uint16_t charset = CS_ATTACHMENT;
    uint16_t length = 0;
    if ((typed && !reader.word(&charset)) || !reader.word(&length)) {
        return false;
    }
    field->descriptor.dtype = dtype;
    field->descriptor.sub_type = static_cast<int16_t>(charset);
    field->length = uint32_t{length} + extra;
    field->alignment = dtype == DT_VARCHAR ? 2 : 1;
    return true;
}

// The scale byte is consumed only for types that carry one; a wrong flag would shift the reading
// of every later field. The byte is signed, so 0xFE is a scale of -2.
bool fixed_field(BlrReader& reader, Field* field, uint8_t dtype, bool scaled) {
    uint8_t scale = 0;
    if (scaled && !reader.byte(&scale)) {
        return false;
    }
    field->descriptor.dtype = dtype;
    field->descriptor.scale = static_cast<int8_t>(scale);
    field->length = CONV_fixed_length_of_type(dtype);
    field->alignment = CONV_alignment_of_type(dtype);
    return true;
}

// One field's type and operands; false for a type not in the table or a
// field cut short by the BLR's end.
bool read_field(BlrReader& reader, Field* field) {
    uint8_t type = 0;
    if (!reader.byte(&type)) {
        return false;
    }
    switch (type) {
    case blr_short:
        return fixed_field(reader, field, DT_SMALLINT, true);
    case blr_long:
        return fixed_field(reader, field, DT_INTEGER, true);
    case blr_quad:
        return fixed_field(reader, field, DT_QUAD, true);
    case blr_int64:
        return fixed_field(reader, field, DT_BIGINT, true);
    case blr_float:
        return fixed_field(reader, field, DT_FLOAT, false);
    // Both types get the same layout and have no operands, which lets PARSE_prepare_messages swap
    // one type byte for the other in place.
    case blr_d_float:
    case blr_double:
        return fixed_field(reader, field, DT_DOUBLE, false);
    case blr_sql_date:
        return fixed_field(reader, field, DT_DATE, false);
    case blr_sql_time:
        return fixed_field(reader, field, DT_TIME, false);
    case blr_timestamp:
        return fixed_field(reader, field, DT_TIMESTAMP, false);
    case blr_text:
        return text_field(reader, field, DT_CHAR, false, 0);
    case blr_text2:
        return text_field(reader, field, DT_CHAR, true, 0);
    case blr_varying:
        return text_field(reader, field, DT_VARCHAR, false, 2);
    case blr_varying2:
        return text_field(reader, field, DT_VARCHAR, true, 2);
    case blr_cstring:
        return text_field(reader, field, DT_CSTRING, false, 0);
    case blr_cstring2:
        return text_field(reader, field, DT_CSTRING, true, 0);
    // The operand size of an unknown type is not known either, so the reader cannot skip to the
    // next field.
    default:
        return false;
    }
}

// A VARCHAR travels as a 4-byte short plus its text padded to 4. Its length already counts the
// 2-byte prefix, so adding 1 is the usual adding of 3 to the text alone: a field of 12 holds 10
// text bytes and gives 4 + 12 = 16.
uint32_t network_length_of(const Field& field) {
    if (field.descriptor.dtype == DT_VARCHAR) {
        return 4 + (field.length + 1) / 4 * 4;
    }
    return (field.length + 3) / 4 * 4;
}

// One message declaration after its blr_message byte -> the message with
// its format, or null when the declaration is refused.
RemoteMessage* read_message(BlrReader& reader) {
    uint8_t number = 0;
    uint16_t count = 0;
    if (!reader.byte(&number) || !reader.word(&count)) {
        return nullptr;
    }
    auto format = std::make_unique<MessageFormat>(count);
    uint32_t offset = 0;
    uint32_t network = 0;
    for (uint16_t i = 0; i < count; ++i) {
        Field field;
        // The size test must come before the length is narrowed to 16 bits below; a VARCHAR
        // declared as 65535 has length 65537 and would otherwise wrap to 1.
        if (!read_field(reader, &field) || field.length > kMessageMaxLength) {
            return nullptr;
        }
        // Rounds up to the field's alignment: offset 5 with alignment 4 becomes 8.
        offset = (offset + field.alignment - 1) / field.alignment * field.alignment;
        field.descriptor.length = static_cast<uint16_t>(field.length);
        // The address holds the field's offset from the start of the message, not a usable
        // pointer.
        field.descriptor.address = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(offset));
        format->fields[i] = field.descriptor;
        offset += field.length;
        network += network_length_of(field);
        // Tested after every field, so the offset stays small enough for the next sum and fits the
        // 16-bit message_length at the end.
        if (offset > kMessageMaxLength) {
            return nullptr;
        }
    }
    format->message_length = static_cast<uint16_t>(offset);
    format->network_length = network;
    // Created only after every field is accepted, so the refusals above have no message to free;
    // the unique_ptr frees the format on those paths. From release() on, the format belongs to the
    // message.
    auto* message = new RemoteMessage(offset);
    message->number = number;
    message->parsed_format = format.release();
    return message;
}

}  // namespace

MessageParse PARSE_messages(const uint8_t* blr, uint32_t length, RemoteMessage** messages) {
    *messages = nullptr;
    BlrReader reader(blr, length);
    uint8_t version = 0;
    if (!reader.byte(&version) || (version != blr_version4 && version != blr_version5)) {
        return MessageParse::not_message;
    }
    uint8_t verb = 0;
    // A valid version without blr_begin counts as parsed, with an empty list.
    if (!reader.byte(&verb) || verb != blr_begin) {
        return MessageParse::parsed;
    }
    RemoteMessage* list = nullptr;
    // Stops at the first byte that is not blr_message; the rest of the BLR is not examined.
    while (!reader.at_end() && reader.peek() == blr_message) {
        uint8_t skip = 0;
        reader.byte(&skip);
        RemoteMessage* message = read_message(reader);
        if (message == nullptr) {
            // One bad declaration discards the messages already built, and *messages is still
            // null.
            REMOTE_release_messages(list);
            return MessageParse::not_message;
        }
        // Each message goes in at the head, so declarations 0, 1, 2 are listed as 2, 1, 0.
        message->next = list;
        list = message;
    }
    *messages = list;
    return MessageParse::parsed;
}

// A returned copy points into the vector, so it lasts only while the caller keeps that vector
// alive and unchanged. The rewrite keeps the size, so length holds for either result.
const uint8_t* PARSE_prepare_messages(const uint8_t* blr, uint32_t length, std::vector<uint8_t>* copy) {
    BlrReader reader(blr, length);
    uint8_t version = 0;
    uint8_t verb = 0;
    if (!reader.byte(&version) || (version != blr_version4 && version != blr_version5) || !reader.byte(&verb) ||
        verb != blr_begin) {
        return blr;
    }
    bool copied = false;
    while (!reader.at_end() && reader.peek() == blr_message) {
        uint8_t skip = 0;
        uint16_t count = 0;
        reader.byte(&skip);
        // The message number is read only to step past it.
        if (!reader.byte(&skip) || !reader.word(&count)) {
            break;
        }
        for (uint16_t i = 0; i < count; ++i) {
            // Taken before read_field moves on, so it names the type byte. In the first message
            // that is offset 6, after version, blr_begin, blr_message, number and the two count
            // bytes.
            const uint32_t at = reader.offset();
            Field field;
            if (!read_field(reader, &field)) {
                vtd__write_log("Unexpected BLR in PARSE_prepare_messages()");
                // Gives back the original even if earlier fields were already rewritten in the
                // copy.
                return blr;
            }
            if (blr[at] == blr_d_float) {
                // The copy is made at the first blr_d_float only; assigning again would undo
                // earlier rewrites.
                if (!copied) {
                    copy->assign(blr, blr + length);
                    copied = true;
                }
                (*copy)[at] = blr_double;
            }
        }
    }
    return copied ? copy->data() : blr;
}

}  // namespace Kolvane
