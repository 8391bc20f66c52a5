// value_descriptor_test.cpp: the per-type facts of every type code, field
// type codes into descriptors, text lengths, printed names and the stored
// 12-byte form of a descriptor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/data/values/data_types.h"
#include "engine/data/values/stored_descriptor.h"
#include "engine/data/values/value_descriptor.h"

using namespace Kolvane;

namespace {

// Width is the room for the printed form in characters, length the stored size in bytes. CHAR,
// CSTRING and VARCHAR have 0 for both, because theirs depend on the field.
TEST(DataTypes, NamesWidthsLengthsAndAlignmentOfEveryCode) {
    struct Row {
        int dtype;
        const char* name;
        uint16_t width, length, alignment;
    };
    // Widths include the sign: "-32768" takes 6 characters and "-2147483648" takes 11. TIMESTAMP
    // and QUAD are pairs of 4-byte parts, so they align on 4 although they are as long as a
    // BIGINT. The last three codes lie outside the known types, one of them below zero, and must
    // give the defaults.
    const Row rows[] = {
        {DT_NULL, "<dtype_null>", 0, 0, 1},
        {DT_CHAR, "CHAR", 0, 0, 1},
        {DT_CSTRING, "CSTRING", 0, 0, 1},
        {DT_VARCHAR, "VARCHAR", 0, 0, 2},
        {DT_4, "<dtype_4>", 0, 0, 1},
        {DT_5, "<dtype_5>", 0, 0, 1},
        {DT_PACKED, "<packed>", 0, 0, 1},
        {DT_BYTE, "<byte>", 0, 1, 1},
        {DT_SMALLINT, "SMALLINT", 6, 2, 2},
        {DT_INTEGER, "INTEGER", 11, 4, 4},
        {DT_QUAD, "<quad>", 20, 8, 4},
        {DT_FLOAT, "FLOAT", 15, 4, 4},
        {DT_DOUBLE, "DOUBLE PRECISION", 24, 8, 8},
        {DT_D_FLOAT, "<d_float>", 24, 8, 8},
        {DT_DATE, "DATE", 10, 4, 4},
        {DT_TIME, "TIME", 13, 4, 4},
        {DT_TIMESTAMP, "TIMESTAMP", 25, 8, 4},
        {DT_BLOB, "BLOB", 9, 8, 4},
        {DT_ARRAY, "ARRAY", 9, 8, 4},
        {DT_BIGINT, "BIGINT", 21, 8, 8},
        {20, "<unknown>", 0, 0, 1},
        {255, "<unknown>", 0, 0, 1},
        {-1, "<unknown>", 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dtype);
        EXPECT_STREQ(CONV_type_name(row.dtype), row.name);
        EXPECT_EQ(CONV_text_length_of_type(row.dtype), row.width);
        EXPECT_EQ(CONV_fixed_length_of_type(row.dtype), row.length);
        EXPECT_EQ(CONV_alignment_of_type(row.dtype), row.alignment);
    }
}

TEST(DataTypes, QuadHoldsTheLowWordFirst) {
    // In 64 bits -2 is 0xFFFFFFFFFFFFFFFE: the low half is unsigned and the high half carries the
    // sign. Joining them must not spread the low word's top bit into the high word.
    const QuadValue quad = CONV_int64_to_quad(-2);
    EXPECT_EQ(quad.low, 0xFFFFFFFEu);
    EXPECT_EQ(quad.high, -1);
    EXPECT_EQ(CONV_quad_to_int64(quad), -2);
    EXPECT_EQ(CONV_quad_to_int64({0, 1}), int64_t{1} << 32);
    EXPECT_EQ(CONV_quad_to_int64(CONV_int64_to_quad(INT64_MIN)), INT64_MIN);
}

TEST(ValueDescriptor, FromFieldTypeCodes) {
    struct Row {
        uint16_t type;
        int scale, length, sub_type, charset, collation;
        uint8_t dtype;
        int want_scale, want_length, want_sub_type;
    };
    // Fixed-size types ignore the given length, so SMALLINT turns 99 into 2. Text ignores the
    // given sub-type and builds it from set and collation: 3 + 2 * 256 = 515. VARCHAR adds 2 bytes
    // for its count; 65535 + 2 would wrap to 1 in 16 bits, so the length is held at 65535.
    const Row rows[] = {
        {7, -2, 99, 5, 0, 0, DT_SMALLINT, -2, 2, 5},
        {8, -3, 0, 0, 0, 0, DT_INTEGER, -3, 4, 0},
        {9, 0, 0, 0, 0, 0, DT_QUAD, 0, 8, 0},
        {10, 0, 0, 0, 0, 0, DT_FLOAT, 0, 4, 0},
        {11, 0, 0, 0, 0, 0, DT_DOUBLE, 0, 8, 0},
        {27, 0, 0, 0, 0, 0, DT_DOUBLE, 0, 8, 0},
        {12, 0, 0, 0, 0, 0, DT_DATE, 0, 4, 0},
        {13, 0, 0, 0, 0, 0, DT_TIME, 0, 4, 0},
        {35, 0, 0, 0, 0, 0, DT_TIMESTAMP, 0, 8, 0},
        {16, -4, 0, 0, 0, 0, DT_BIGINT, -4, 8, 0},
        {14, 0, 20, 9, 3, 2, DT_CHAR, 0, 20, 3 + 2 * 256},
        {37, 0, 10, 0, 2, 0, DT_VARCHAR, 0, 12, 2},        // VARCHAR(10) has length 12
        {37, 0, 65535, 0, 0, 0, DT_VARCHAR, 0, 65535, 0},  // no wrap to a tiny field
        {40, 0, 8, 0, 4, 1, DT_CSTRING, 0, 8, 4 + 256},
        {261, 7, 0, 1, 3, 0, DT_BLOB, 3, 8, 1},  // a text blob carries its set in the scale
        {261, 7, 0, 0, 3, 0, DT_BLOB, 7, 8, 0},  // other blobs keep the given scale
        {1, 2, 17, 4, 0, 0, DT_NULL, 2, 17, 4},  // unknown code: the given fields
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        ValueDescriptor d;
        // Flags and address start out wrong, so the checks below prove that the call resets them.
        d.flags = DESC_NULL;
        d.address = reinterpret_cast<uint8_t*>(&d);
        CONV_desc_from_type(&d, static_cast<FieldTypeCode>(row.type), row.scale, static_cast<uint16_t>(row.length),
                            row.sub_type, row.charset, row.collation);
        EXPECT_EQ(d.dtype, row.dtype);
        EXPECT_EQ(d.scale, row.want_scale);
        EXPECT_EQ(d.length, row.want_length);
        EXPECT_EQ(d.sub_type, row.want_sub_type);
        EXPECT_EQ(d.flags, 0);
        EXPECT_EQ(d.address, nullptr);
    }
}

// CSTRING gives up 1 byte for its terminator and VARCHAR 2 for its count. A length too short for
// these must yield 0, not an unsigned number wrapped to a huge one.
TEST(ValueDescriptor, TextLength) {
    struct Row {
        uint8_t dtype;
        uint16_t length;
        int8_t scale;
        uint16_t want;
    };
    // Scale widens a number: INTEGER at -2 needs 11 + 1 for the decimal point, SMALLINT at 3 needs
    // 6 + 3 for the added zeros.
    const Row rows[] = {
        {DT_CHAR, 7, 0, 7},       {DT_CSTRING, 8, 0, 7},  {DT_VARCHAR, 12, 0, 10}, {DT_CSTRING, 0, 0, 0},
        {DT_VARCHAR, 1, 0, 0},  // lengths that leave no room
        {DT_INTEGER, 4, -2, 12},  {DT_SMALLINT, 2, 3, 9}, {DT_DOUBLE, 8, 0, 24},   {DT_BIGINT, 8, 0, 21},
        {DT_TIMESTAMP, 8, 0, 25}, {DT_BLOB, 8, 0, 9},     {30, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.dtype) + "/" + std::to_string(row.length));
        EXPECT_EQ(CONV_text_length(CONV_describe(row.dtype, row.length, nullptr, row.scale)), row.want);
    }
}

TEST(ValueDescriptor, CopyTypeNameIsBoundedAndTerminated) {
    const ValueDescriptor d = CONV_describe(DT_DOUBLE, 8, nullptr);
    char buffer[32];
    CONV_copy_type_name(d, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "DOUBLE PRECISION");
    // A size of 4 holds "DOU" and a terminator at index 3, so index 4 must still be an x.
    char small[7] = "xxxxxx";
    CONV_copy_type_name(d, small, 4);
    EXPECT_STREQ(small, "DOU");
    EXPECT_EQ(small[4], 'x');  // nothing written past the size
    // Size 0 has no room even for a terminator, so the earlier text must stay as it was.
    CONV_copy_type_name(d, small, 0);
    EXPECT_STREQ(small, "DOU");
}

// Text keeps its set in the low byte of the sub-type, a blob of sub-type 1 keeps it in the scale.
// The blob of sub-type 0 and the INTEGER carry similar numbers that must not be taken for a set.
TEST(ValueDescriptor, CharsetOfTextAndTextBlobs) {
    EXPECT_EQ(CONV_charset_of(CONV_describe_text(DT_VARCHAR, CONV_make_text_type(3, 5), 10, nullptr)), 3);
    EXPECT_EQ(CONV_charset_of(CONV_describe(DT_BLOB, 8, nullptr, 4, 1)), 4);
    EXPECT_EQ(CONV_charset_of(CONV_describe(DT_BLOB, 8, nullptr, 4, 0)), CS_NONE);
    EXPECT_EQ(CONV_charset_of(CONV_describe(DT_INTEGER, 4, nullptr, 0, 3)), CS_NONE);
    // 200 * 256 + 3 = 51203 is above the signed 16-bit range; a sign-extended collation would come
    // back as -56.
    EXPECT_EQ(CONV_text_type_collation(CONV_make_text_type(3, 200)), 200);
}

TEST(StoredDescriptor, TwelveLittleEndianBytes) {
    ValueDescriptor d = CONV_describe_text(DT_VARCHAR, CONV_make_text_type(3, 1), 0x1234, nullptr);
    d.scale = -2;
    d.flags = 0x0102;
    const StoredDescriptor stored = CONV_stored_from_descriptor(d, 0xA1B2C3D4);
    uint8_t bytes[kStoredDescriptorSize];
    CONV_encode_descriptor(stored, bytes);
    // In order: type, scale -2 as 0xFE, length, sub-type 3 + 1 * 256, flags, and the 32-bit
    // offset, the wider fields low byte first. Changing the order or a width would make
    // descriptors already stored unreadable.
    const uint8_t expected[] = {3, 0xFE, 0x34, 0x12, 3, 1, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));

    const StoredDescriptor back = CONV_decode_descriptor(bytes);
    uint8_t record[16];
    // The stored offset counts from the start of the record, so 8 gives record + 8.
    const ValueDescriptor small = CONV_descriptor_from_stored({DT_INTEGER, -1, 4, 0, 0, 8}, record);
    EXPECT_EQ(small.address, record + 8);
    // With a null base the offset itself becomes the address; it is compared as a number and not
    // followed.
    const ValueDescriptor loaded = CONV_descriptor_from_stored(back, nullptr);
    EXPECT_EQ(loaded.dtype, DT_VARCHAR);
    EXPECT_EQ(loaded.scale, -2);
    EXPECT_EQ(loaded.length, 0x1234);
    EXPECT_EQ(loaded.sub_type, CONV_make_text_type(3, 1));
    EXPECT_EQ(loaded.flags, 0x0102);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(loaded.address), 0xA1B2C3D4u);
}

}  // namespace
