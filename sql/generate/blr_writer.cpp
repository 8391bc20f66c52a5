// blr_writer.cpp: the statement's BLR buffer and every byte appended to it.
#include "sql/generate/blr_writer.h"

#include <cstring>

#include "common/errors/status_vector.h"
#include "common/memory/memory_pool.h"
#include "sql/base/nodes.h"
#include "sql/base/records.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_pools.h"
#include "sql/base/sql_strings.h"

namespace Kolvane {

namespace {

// Builds the BLR byte string of a statement in a growable buffer and encodes numbers, names, type
// descriptors and literals into it. BLR_open_buffer must come first; each append then ends in
// BLR_append_byte or BLR_append_bytes, which call make_room before they store and advance
// statement->blr_position. Multi-byte numbers go out low byte first whatever the host's byte
// order. BLR_finish_buffer records the length, and BLR_close_buffer releases the string.
// Descriptor and literal encodings also depend on BLR_old_database, which picks the older text
// forms.
constexpr int16_t kAttachmentCharset = 127;
constexpr int16_t kOctetsCharset = 1;
constexpr int16_t kDoubleTextSubType = 2;

// The extra byte past capacity is zeroed and never counted in blr_end, so the text stays
// null-terminated even when the buffer is full. The length field also starts at zero and stays so
// until BLR_finish_buffer sets it.
SqlString* new_buffer(BlockPool* pool, uint32_t capacity) {
    const size_t size = offsetof(SqlString, text) + capacity + 1;
    auto* string = static_cast<SqlString*>(pool->allocate(size, kSqlBlockString));
    std::memset(string, 0, size);
    return string;
}

// Room for more bytes at the write position, growing the buffer by
// kBlrGrowth bytes at a time.
void make_room(SqlStatement* statement, size_t more) {
    // Appending without BLR_open_buffer, or after BLR_close_buffer, ends here as an internal error
    // instead of a null dereference.
    if (!statement->blr)
        DSQL_error_internal("BLR written without a buffer");
    if (statement->blr_position + more <= statement->blr_end)
        return;
    size_t capacity = statement->blr_end;
    // One append may need several steps: at position 980 of 980, 5000 more bytes need 5980, so
    // capacity goes 980, 3028, 5076, 7124.
    while (statement->blr_position + more > capacity)
        capacity += kBlrGrowth;
    // Checked before the casts to 32 bits below, since blr_position and blr_end are 32-bit offsets
    // and a larger capacity would be cut.
    if (capacity > UINT32_MAX - kBlrGrowth)
        DSQL_post_sql_error(-904, qel_imp_exc);
    SqlString* old = statement->blr;
    // The new string is allocated before the old one is released, so a throwing allocation leaves
    // the statement with its buffer intact. After growth, pointers and spans into the old text are
    // stale; offsets, as BLR_patch_word takes them, stay valid.
    SqlString* grown = new_buffer(BlockPool::owner_of(old), static_cast<uint32_t>(capacity));
    std::memcpy(grown->text, old->text, statement->blr_position);
    BlockPool::release(old);
    statement->blr = grown;
    statement->blr_end = static_cast<uint32_t>(capacity);
}

uint8_t integer_verb(uint8_t dtype) {
    switch (dtype) {
    case DT_SMALLINT:
        return blr_short;
    case DT_INTEGER:
        return blr_long;
    case DT_QUAD:
        return blr_quad;
    default:
        return blr_int64;
    }
}

// Octets keep their own sub-type even in a message field; any other text there is declared with
// the attachment character set. A field of sub-type 4 gives 127 as message_field but 4 as own.
int16_t text_type(const ValueDescriptor& descriptor, BlrTextType kind) {
    if (kind == BlrTextType::own || descriptor.sub_type == kOctetsCharset)
        return descriptor.sub_type;
    return kAttachmentCharset;
}

// The number of an integer constant as 64 bits (DT_BIGINT slots hold it
// unsigned: 2^63 is the one value that does not fit a signed word).
uint64_t constant_bits(const SqlNode* constant) {
    uint64_t bits = 0;
    std::memcpy(&bits, constant->descriptor.address, constant->descriptor.length < 8 ? 0 : 8);
    return bits;
}

// The number is sent as its source text, not as a binary double, so no digits are lost here. The
// sign is part of the counted text: 1.5 negated is written as length 4, then "-1.5".
void append_double_literal(SqlStatement* statement, const SqlNode* constant, bool negate) {
    const SqlString* text = constant->children()[0].as_string();
    if (!text)
        DSQL_error_internal("double constant without its text");
    // The added 1 reserves room for a minus sign, so the length word cannot wrap even when the
    // number is negated.
    if (text->length + 1 > UINT16_MAX)
        DSQL_post_sql_error(-104, qel_dsql_constant_err);
    if (BLR_old_database(statement)) {
        // An older engine reads the number from a text literal.
        BLR_append_verb(statement, blr_text);
        BLR_append_word(statement, static_cast<uint16_t>(text->length + (negate ? 1 : 0)));
    } else {
        BLR_append_verb(statement, blr_double);
        BLR_append_word(statement, static_cast<uint16_t>(text->length + (negate ? 1 : 0)));
    }
    if (negate)
        BLR_append_byte(statement, '-');
    BLR_append_bytes(statement, text->text, text->length);
}

// Writes the verb itself instead of calling BLR_append_descriptor, because the width depends on
// the value: 2147483648 needs blr_int64, but negated it is INT32_MIN and fits blr_long. The scale
// byte is the same either way.
void append_bigint_literal(SqlStatement* statement, const SqlNode* constant, bool negate) {
    const uint64_t bits = constant_bits(constant);
    constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;
    // 2^63 is valid only under a minus sign, where it becomes the smallest signed 64-bit number.
    if (bits == kTwoTo63 && !negate)
        DSQL_post_sql_error(-104, qel_arith_except);
    // Negation is done on the unsigned bits, where it wraps by definition; negating INT64_MIN as a
    // signed number would overflow.
    const int64_t value = negate ? static_cast<int64_t>(0 - bits) : static_cast<int64_t>(bits);
    if (value >= INT32_MIN && value <= INT32_MAX) {
        BLR_append_verb(statement, blr_long);
        BLR_append_byte(statement, static_cast<uint8_t>(constant->descriptor.scale));
        BLR_append_long(statement, static_cast<int32_t>(value));
    } else {
        BLR_append_verb(statement, blr_int64);
        BLR_append_byte(statement, static_cast<uint8_t>(constant->descriptor.scale));
        BLR_append_int64(statement, value);
    }
}

}  // namespace

void BLR_open_buffer(SqlStatement* statement, BlockPool* pool) {
    statement->blr = new_buffer(pool, kBlrInitialCapacity);
    statement->blr_position = 0;
    statement->blr_end = kBlrInitialCapacity;
}

bool BLR_writing(const SqlStatement* statement) { return statement->blr != nullptr; }

// Does not close the buffer: the returned span points into it and is good only until the next
// growth or BLR_close_buffer. Without a buffer the span is empty.
std::span<const uint8_t> BLR_finish_buffer(SqlStatement* statement) {
    if (!statement->blr)
        return {};
    statement->blr->length = statement->blr_position;
    return BLR_written(statement);
}

std::span<const uint8_t> BLR_written(const SqlStatement* statement) {
    if (!statement->blr)
        return {};
    return {reinterpret_cast<const uint8_t*>(statement->blr->text), statement->blr_position};
}

void BLR_close_buffer(SqlStatement* statement) {
    if (statement->blr)
        BlockPool::release(statement->blr);
    statement->blr = nullptr;
    statement->blr_position = 0;
    statement->blr_end = 0;
}

void BLR_append_byte(SqlStatement* statement, uint8_t byte) {
    make_room(statement, 1);
    reinterpret_cast<uint8_t*>(statement->blr->text)[statement->blr_position++] = byte;
}

// Zero bytes return before make_room, so an empty source may be a null pointer. The source must
// not lie inside the statement's own buffer, because growing releases that string before the copy.
void BLR_append_bytes(SqlStatement* statement, const void* bytes, size_t length) {
    if (!length)
        return;
    make_room(statement, length);
    std::memcpy(statement->blr->text + statement->blr_position, bytes, length);
    statement->blr_position += static_cast<uint32_t>(length);
}

// Leaves the write position alone, so the two bytes must already have been appended as a
// placeholder. Patching 0x0123 stores 23, then 01.
void BLR_patch_word(SqlStatement* statement, uint32_t offset, uint16_t value) {
    if (!statement->blr || offset + 2 > statement->blr_position)
        DSQL_error_internal("patch outside the bytes written");
    statement->blr->text[offset] = static_cast<char>(value & 0xFF);
    statement->blr->text[offset + 1] = static_cast<char>(value >> 8);
}

void BLR_append_word(SqlStatement* statement, uint16_t value) {
    BLR_append_byte(statement, static_cast<uint8_t>(value & 0xFF));
    BLR_append_byte(statement, static_cast<uint8_t>(value >> 8));
}

// Shifting the unsigned copy keeps the byte order fixed and the sign bits plain: -2 becomes FE FF
// FF FF.
void BLR_append_long(SqlStatement* statement, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        BLR_append_byte(statement, static_cast<uint8_t>(bits >> shift));
}

void BLR_append_int64(SqlStatement* statement, int64_t value) {
    const auto bits = static_cast<uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8)
        BLR_append_byte(statement, static_cast<uint8_t>(bits >> shift));
}

void BLR_append_name(SqlStatement* statement, std::string_view name) {
    if (name.size() > UINT8_MAX)
        DSQL_error_internal("BLR name longer than 255 bytes");
    BLR_append_byte(statement, static_cast<uint8_t>(name.size()));
    BLR_append_bytes(statement, name.data(), name.size());
}

void BLR_append_count(SqlStatement* statement, size_t count) {
    if (count > UINT8_MAX)
        DSQL_post_sql_error(-904, qel_imp_exc);
    BLR_append_byte(statement, static_cast<uint8_t>(count));
}

void BLR_append_context(SqlStatement* statement, uint16_t number) {
    if (number > UINT8_MAX)
        DSQL_post_sql_error(-904, qel_imp_exc);
    BLR_append_byte(statement, static_cast<uint8_t>(number));
}

// Declares only the type; the value, if there is one, is appended by the caller. Text and varying
// lengths are in bytes, and the text-type word comes before the length, so both parts must stay in
// this order.
void BLR_append_descriptor(SqlStatement* statement, const ValueDescriptor& descriptor, BlrTextType kind) {
    const bool old = BLR_old_database(statement);
    switch (descriptor.dtype) {
    case DT_CHAR:
        BLR_append_verb(statement, old ? blr_text : blr_text2);
        if (!old)
            BLR_append_word(statement, static_cast<uint16_t>(text_type(descriptor, kind)));
        BLR_append_word(statement, descriptor.length);
        return;
    case DT_VARCHAR:
        BLR_append_verb(statement, old ? blr_varying : blr_varying2);
        if (!old)
            BLR_append_word(statement, static_cast<uint16_t>(text_type(descriptor, kind)));
        // A varying descriptor's length includes its 2-byte count, while BLR wants the text alone:
        // 12 is written as 10. Lengths below 2 give 0 instead of wrapping.
        BLR_append_word(statement, static_cast<uint16_t>(descriptor.length < 2 ? 0 : descriptor.length - 2));
        return;
    case DT_SMALLINT:
    case DT_INTEGER:
    case DT_QUAD:
    case DT_BIGINT:
        BLR_append_byte(statement, integer_verb(descriptor.dtype));
        BLR_append_byte(statement, static_cast<uint8_t>(descriptor.scale));
        return;
    case DT_FLOAT:
        BLR_append_verb(statement, blr_float);
        return;
    case DT_DOUBLE:
        BLR_append_verb(statement, blr_double);
        return;
    case DT_DATE:
        BLR_append_verb(statement, blr_sql_date);
        return;
    case DT_TIME:
        BLR_append_verb(statement, blr_sql_time);
        return;
    case DT_TIMESTAMP:
        BLR_append_verb(statement, blr_timestamp);
        return;
    case DT_BLOB:
    case DT_ARRAY:
        // Blobs and arrays are declared as an 8-byte quad; the zero is its scale byte.
        BLR_append_verb(statement, blr_quad);
        BLR_append_byte(statement, 0);
        return;
    default:
        DSQL_post_sql_error(-804, qel_dsql_datatype_err);
    }
}

// The bytes after the descriptor must match the size it declares, so each case pairs the two. The
// negate flag matters only for smallint, integer, double and bigint; the other types ignore it.
void BLR_append_literal(SqlStatement* statement, const SqlNode* constant, bool negate) {
    const ValueDescriptor& descriptor = constant->descriptor;
    BLR_append_verb(statement, blr_literal);
    switch (descriptor.dtype) {
    case DT_CHAR:
        BLR_append_descriptor(statement, descriptor, BlrTextType::own);
        BLR_append_bytes(statement, descriptor.address, descriptor.length);
        return;
    case DT_SMALLINT: {
        int16_t value = 0;
        std::memcpy(&value, descriptor.address, sizeof(value));
        BLR_append_descriptor(statement, descriptor, BlrTextType::own);
        BLR_append_word(statement, static_cast<uint16_t>(negate ? -value : value));
        return;
    }
    case DT_INTEGER: {
        int32_t value = 0;
        std::memcpy(&value, descriptor.address, sizeof(value));
        // The positive counterpart of INT32_MIN does not fit 32 bits, so it is refused before the
        // negation below could overflow.
        if (negate && value == INT32_MIN)
            DSQL_post_sql_error(-104, qel_arith_except);
        BLR_append_descriptor(statement, descriptor, BlrTextType::own);
        BLR_append_long(statement, negate ? -value : value);
        return;
    }
    case DT_QUAD:
    case DT_TIMESTAMP:
    case DT_BLOB:
    case DT_ARRAY:
        BLR_append_descriptor(statement, descriptor, BlrTextType::own);
        BLR_append_bytes(statement, descriptor.address, 8);
        return;
    case DT_DATE:
    case DT_TIME:
        BLR_append_descriptor(statement, descriptor, BlrTextType::own);
        BLR_append_bytes(statement, descriptor.address, 4);
        return;
    case DT_DOUBLE:
        // Only doubles that kept their source text can be written, since append_double_literal
        // reads it from the constant's first child.
        if (descriptor.sub_type != kDoubleTextSubType)
            DSQL_post_sql_error(-103, qel_dsql_constant_err);
        append_double_literal(statement, constant, negate);
        return;
    case DT_BIGINT:
        append_bigint_literal(statement, constant, negate);
        return;
    default:
        DSQL_post_sql_error(-103, qel_dsql_constant_err);
    }
}

// The zero is the scale byte, so the value 1 is written after the two verbs as 00 01 00.
void BLR_append_short_literal(SqlStatement* statement, int16_t value) {
    BLR_append_verb(statement, blr_literal);
    BLR_append_verb(statement, blr_short);
    BLR_append_byte(statement, 0);
    BLR_append_word(statement, static_cast<uint16_t>(value));
}

// A statement without a DDL node counts as an ordinary request and uses ids.
bool BLR_use_ids(const SqlStatement* statement) {
    const SqlNode* ddl = statement->ddl_node;
    return !ddl || !SQLNODE_stores_blr(ddl->kind);
}

// A statement with no database attached is treated as current, so it gets the newer encodings.
bool BLR_old_database(const SqlStatement* statement) {
    return statement->database && (statement->database->flags & SQL_DB_OLD_STRUCTURE);
}

}  // namespace Kolvane
