// stream_formats_test.cpp: the descriptor a union or aggregate field takes
// when sources of different types feed it, and the layout of such a record.
#include <gtest/gtest.h>

#include <vector>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/stream_formats.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;

namespace {

// Builds a descriptor with no data behind it: the address is null, since merging looks at types
// and the layout fills in the address itself.
ValueDescriptor d(uint8_t dtype, uint16_t length, int8_t scale = 0, int16_t sub_type = 0) {
    return CONV_describe(dtype, length, nullptr, scale, sub_type);
}

TEST(StreamFormats, FieldTypesMergeByTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        ValueDescriptor field, source, result;
    };
    // Text lengths are asked of the converter, so the expected results follow its rules for
    // printing a type. A VARCHAR length counts 2 more bytes for its length prefix: INTEGER with
    // CHAR 20 gives VARCHAR 22.
    const uint16_t integer_text = CONV_text_length(d(DT_INTEGER, 4));
    const uint16_t date_text = CONV_text_length_of_type(DT_DATE);
    // Row order mirrors precedence: a blob wins over everything, also as the quad it was turned
    // into, then untyped sides, then text, then numbers. SMALLINT at scale -2 with INTEGER at 0
    // widens to BIGINT and keeps -2, whereas two equal types leave the field as it was, even when
    // the source has a finer scale.
    const Case cases[] = {
        {"blob and anything", d(DT_INTEGER, 4), d(DT_BLOB, 8, 2), d(DT_QUAD, 8)},
        {"blob and bigint", d(DT_BLOB, 8), d(DT_BIGINT, 8, -2), d(DT_QUAD, 8)},
        {"a blob's quad and a number", d(DT_QUAD, 8), d(DT_SMALLINT, 2), d(DT_QUAD, 8)},
        {"text and a blob's quad", d(DT_CHAR, 3), d(DT_QUAD, 8), d(DT_QUAD, 8)},
        {"first source", d(DT_NULL, 0), d(DT_INTEGER, 4, -1, 1), d(DT_INTEGER, 4, -1, 1)},
        {"untyped source", d(DT_SMALLINT, 2, -1), d(DT_NULL, 0), d(DT_SMALLINT, 2, -1)},
        {"text and text", d(DT_CHAR, 5, 0, CS_ASCII), d(DT_VARCHAR, 12, 0, 4), d(DT_VARCHAR, 12, 0, 4)},
        {"char and number", d(DT_CHAR, 3, 0, CS_NONE), d(DT_INTEGER, 4),
         d(DT_VARCHAR, static_cast<uint16_t>(integer_text + 2), 0, CS_ASCII)},
        {"number and char", d(DT_INTEGER, 4), d(DT_CHAR, 20, 0, 4), d(DT_VARCHAR, 22, 0, 4)},
        {"date and number", d(DT_DATE, 4), d(DT_SMALLINT, 2),
         d(DT_VARCHAR, static_cast<uint16_t>(date_text + 2), 0, CS_ASCII)},
        {"integer and bigint", d(DT_INTEGER, 4, -1, 1), d(DT_BIGINT, 8, -3, 2), d(DT_BIGINT, 8, -3, 2)},
        {"smallint and integer", d(DT_SMALLINT, 2, -2), d(DT_INTEGER, 4), d(DT_BIGINT, 8, -2)},
        {"integer and double", d(DT_INTEGER, 4), d(DT_DOUBLE, 8), d(DT_DOUBLE, 8)},
        {"float and bigint", d(DT_FLOAT, 4), d(DT_BIGINT, 8), d(DT_DOUBLE, 8)},
        {"same type", d(DT_INTEGER, 4, -2), d(DT_INTEGER, 4, -4), d(DT_INTEGER, 4, -2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The merge writes into the field, so it works on a copy of the constant case.
        ValueDescriptor field = c.field;
        CMP_merge_descriptor(&field, c.source);
        EXPECT_EQ(field.dtype, c.result.dtype);
        EXPECT_EQ(field.length, c.result.length);
        EXPECT_EQ(field.scale, c.result.scale);
        EXPECT_EQ(field.sub_type, c.result.sub_type);
        EXPECT_EQ(field.flags, 0);
    }
}

TEST(StreamFormats, TooLongAFieldOrRecordIsRefused) {
    test::StorageHarness harness(test::StorageHarness::Options{.create = false, .enter_engine = false});
    ValueDescriptor field = d(DT_INTEGER, 4);
    // 65534 bytes of text plus the 2-byte prefix make 65536, one more than a 16-bit length holds.
    // With 65533 the sum is 65535 and just fits.
    EXPECT_EQ(harness.error_of([&] { CMP_merge_descriptor(&field, d(DT_CHAR, 65534)); }), qel_imp_exc);
    EXPECT_EQ(harness.status()[3], qel_blktoobig);
    // Set again so that the second merge starts from the same field whatever the refused one did
    // to it.
    field = d(DT_INTEGER, 4);
    EXPECT_EQ(harness.error_of([&] { CMP_merge_descriptor(&field, d(DT_CHAR, 65533)); }), 0);
    EXPECT_EQ(field.length, 65535);

    // Each field fits by itself, but three of them come to 90000 bytes, so the record's total has
    // to be checked as well.
    std::vector<ValueDescriptor> fields(3, d(DT_CHAR, 30000));
    RecordFormat format;
    format.count = 3;
    format.fields = fields.data();
    EXPECT_EQ(harness.error_of([&] { CMP_layout_format(&format); }), qel_imp_exc);
}

TEST(StreamFormats, FieldsArePlacedOnTheirAlignmentAfterTheNullFlags) {
    std::vector<ValueDescriptor> fields = {d(DT_SMALLINT, 2), d(DT_CHAR, 3), d(DT_DOUBLE, 8), d(DT_VARCHAR, 7),
                                           d(DT_INTEGER, 4),  d(DT_NULL, 0), d(DT_BIGINT, 8)};
    RecordFormat format;
    format.count = static_cast<uint16_t>(fields.size());
    format.fields = fields.data();
    CMP_layout_format(&format);
    // Seven null flags fit one 4-byte word, so data starts at 4. CHAR 3 ends at 9 and DOUBLE moves
    // up to 16; VARCHAR 7 ends at 31 and INTEGER moves to 32. The untyped field takes no room at
    // 36, and BIGINT goes to 40 and ends at 48.
    const std::vector<uintptr_t> offsets = {4, 6, 16, 24, 32, 36, 40};
    for (size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(fields[i].address), offsets[i]) << i;
    EXPECT_EQ(format.length, 48);

    // 32 fields need a second word of null flags.
    std::vector<ValueDescriptor> many(33, d(DT_CHAR, 1));
    // 33 flags take two words, so data starts at 8. The 33 single bytes end at 41, and the length
    // is not rounded up.
    format.count = 33;
    format.fields = many.data();
    CMP_layout_format(&format);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(many[0].address), 8u);
    EXPECT_EQ(format.length, 8 + 33);
}

}  // namespace
