// record_formats_test.cpp: the layout of stored records (alignment, the
// null-flag area, sparse ids, the 64 KB limit counted in 32 bits), format
// comparison, array descriptions as exact bytes and their limits, the
// format-number limit, and the run-time items a relation's rows give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data/values/data_types.h"
#include "engine/entry/ddl/record_formats.h"
#include "engine/entry/engine_start.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"
#include "tests/engine/shared/engine_harness.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a descriptor through the engine's own conversion, so the expected lengths and types below
// rest on the same code the layouts use. The length counts for text types; fixed-size types are
// requested with 0 and take their own size, 4 bytes for INTEGER.
ValueDescriptor of_type(FieldTypeCode type, int length = 0, int scale = 0, int charset = 0) {
    ValueDescriptor descriptor;
    CONV_desc_from_type(&descriptor, type, scale, static_cast<uint16_t>(length), 0, charset, 0);
    return descriptor;
}

// The computed and array marks keep their defaults here; a test that needs one sets it on the
// returned column before laying out.
FormatColumn column(uint16_t id, FieldTypeCode type, int length = 0) {
    FormatColumn c;
    c.id = id;
    c.descriptor = of_type(type, length);
    return c;
}

// The codes of a status vector in order (the primary one first).
std::vector<QEL_STATUS> codes_of(const QEL_STATUS* status) {
    // Slot 0 is passed over and slot 1 holds the primary code. From slot 2 on the vector is read
    // as pairs of argument kind and value, ending at a zero kind. Only pairs of kind
    // STATUS_ARG_CODE are collected; names and numbers are stepped over, which is why the tests
    // check those by slot, such as status()[5].
    std::vector<QEL_STATUS> list;
    for (int i = 1; i < QEL_STATUS_LENGTH && status[i];) {
        if (i == 1 || status[i] == STATUS_ARG_CODE) {
            list.push_back(i == 1 ? status[i] : status[i + 1]);
            i += i == 1 ? 1 : 2;
        } else {
            i += 2;
        }
    }
    return list;
}

// Base of the tests that call the format functions directly, with no database. Failures are caught
// by the harness, which also keeps the status vector that codes() reads, so codes() has to be
// called before another error_of replaces the vector.
class RecordFormatTest : public ::testing::Test {
protected:
    // The harness member is constructed before this body runs, so the engine is started with the
    // harness already in place.
    RecordFormatTest() { ENG_start_engine(); }

    // The primary code a call posts, and the codes of its vector in order.
    QEL_STATUS error_of(const std::function<void()>& call) { return harness_.error_of(call); }
    std::vector<QEL_STATUS> codes() { return codes_of(harness_.status()); }

    EngineHarness harness_;
};

// Each case starts with 4 bytes of null flags for ids 0 to 31. In the first, CHAR(3) fills 4 to 6,
// the SMALLINT moves from 7 to 8, the DOUBLE from 10 to 12, and the record ends at 20. In the
// second the VARCHAR starts at 6 and takes 2 + 5 bytes, ending at 13.
TEST_F(RecordFormatTest, ColumnsAreAlignedAfterTheNullFlagArea) {
    struct Case {
        const char* what;
        std::vector<FormatColumn> columns;
        std::vector<uint32_t> offsets;  // by id
        uint32_t length;
    };
    FormatColumn computed = column(1, FieldTypeCode::Integer);
    computed.computed = true;
    // The SMALLINT is the element type only. The record stores the array's 8-byte id, so after a
    // CHAR(1) ending at 5 the column goes to 8 and the record ends at 16.
    FormatColumn array = column(2, FieldTypeCode::Smallint);
    array.array = true;
    const std::vector<Case> cases = {
        {"CHAR(3), SMALLINT, DOUBLE: even, then a multiple of 4, not of 8",
         {column(0, FieldTypeCode::Char, 3), column(1, FieldTypeCode::Smallint), column(2, FieldTypeCode::Double)},
         {4, 8, 12},
         20},
        {"CHAR(1) then VARCHAR(5): the count's 2-byte alignment",
         {column(0, FieldTypeCode::Char, 1), column(1, FieldTypeCode::Varchar, 5)},
         {4, 6},
         13},
        {"columns given out of id order are laid out by id",
         {column(1, FieldTypeCode::Integer), column(0, FieldTypeCode::Char, 2)},
         {4, 8},
         12},
        {"a computed column takes no space; an array holds its 8-byte id",
         {column(0, FieldTypeCode::Char, 1), computed, array},
         {4, 0, 8},
         16},
        {"32 ids need one group of null flags, 33 two", {column(31, FieldTypeCode::Char, 1)}, {}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FormatLayout layout = FMT_lay_out_format("T", c.columns);
        EXPECT_EQ(layout.length, c.length);
        // A case with no offsets, such as the one with id 31, checks the length alone: 4 bytes of
        // flags and one character give 5.
        for (size_t id = 0; id < c.offsets.size(); ++id)
            EXPECT_EQ(layout.fields.at(id).offset, c.offsets[id]) << "id " << id;
    }
    // Id 32 needs a second 4-byte group although it is the only column, because the flag area is
    // sized by the highest id and not by the number of columns: 8 + 1 = 9.
    EXPECT_EQ(FMT_lay_out_format("T", {column(32, FieldTypeCode::Char, 1)}).length, 9u);
    EXPECT_EQ(FMT_lay_out_format("T", {}).fields.size(), 0u);

    // Id 2 alone still yields three descriptors, so the array is found at index 2, with its type
    // replaced by DT_ARRAY and its length by that of the id.
    const FormatLayout arrays = FMT_lay_out_format("T", {array});
    EXPECT_EQ(arrays.fields[2].dtype, DT_ARRAY);
    EXPECT_EQ(arrays.fields[2].length, 8);
}

TEST_F(RecordFormatTest, SparseIdsLeaveEmptyDescriptorsInTheBlob) {
    // The descriptor list is indexed by column id, so it has highest id + 1 entries, here 41 for
    // two columns. The INTEGER takes 8 to 11 after the flags, the SMALLINT 12 and 13, and the
    // record ends at 14.
    const FormatLayout layout =
        FMT_lay_out_format("T", {column(0, FieldTypeCode::Integer), column(40, FieldTypeCode::Smallint)});
    ASSERT_EQ(layout.fields.size(), 41u);
    EXPECT_EQ(layout.fields[0].offset, 8u);  // two groups of 32 null flags
    EXPECT_EQ(layout.fields[40].offset, 12u);
    EXPECT_EQ(layout.length, 14u);
    const Bytes blob = FMT_descriptor_blob(layout);
    ASSERT_EQ(blob.size(), 41u * 12);
    // A stored descriptor is 12 bytes with its numbers low byte first: the type at byte 0, the
    // length at byte 2 and the offset at byte 8. These are compared as exact bytes because they
    // are the form kept on disk.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12), (Bytes{DT_INTEGER, 0, 4, 0, 0, 0, 0, 0, 8, 0, 0, 0}));
    // Ids without a column must be all zero yet still present; leaving them out would shift the
    // descriptor of id 40 away from its index.
    for (size_t id = 1; id < 40; ++id)
        EXPECT_EQ(Bytes(blob.begin() + id * 12, blob.begin() + id * 12 + 12), Bytes(12, 0)) << id;
    EXPECT_EQ(Bytes(blob.end() - 12, blob.end()), (Bytes{DT_SMALLINT, 0, 2, 0, 0, 0, 0, 0, 12, 0, 0, 0}));
}

TEST_F(RecordFormatTest, ADescriptorBlobPast64KTakesSeveralSegments) {
    // Computed columns take no record space, so ids can outgrow one segment.
    std::vector<FormatColumn> columns;
    // 6000 descriptors of 12 bytes make 72000 bytes, more than the 65535 one segment can hold.
    for (uint16_t id = 0; id < 6000; ++id) {
        FormatColumn c = column(id, FieldTypeCode::Integer);
        c.computed = id > 0;
        columns.push_back(c);
    }
    const FormatLayout layout = FMT_lay_out_format("WIDE", columns);
    const std::vector<Bytes> segments = FMT_descriptor_segments(layout);
    ASSERT_EQ(segments.size(), 2u);
    // Segments are cut between descriptors: 65535 / 12 gives 5461 whole ones, or 65532 bytes, and
    // the other 539 go into the second segment.
    EXPECT_EQ(segments[0].size(), 5461u * 12);
    EXPECT_EQ(segments[1].size(), (6000u - 5461) * 12);
    // Joining the segments in order must give back the unsplit blob, so a reader can append them
    // without knowing where the cut was.
    Bytes joined = segments[0];
    joined.insert(joined.end(), segments[1].begin(), segments[1].end());
    EXPECT_EQ(joined, FMT_descriptor_blob(layout));
    EXPECT_EQ(FMT_descriptor_segments(FMT_lay_out_format("T", {column(0, FieldTypeCode::Integer)})).size(), 1u);
}

TEST_F(RecordFormatTest, RecordsPast64KAreRefusedWithTheirWholeSize) {
    // One CHAR(65535) after the null flags: 16-bit offsets would wrap to 3.
    EXPECT_EQ(error_of([&] { FMT_lay_out_format("BIG", {column(0, FieldTypeCode::Char, 65535)}); }),
              qel_no_meta_update);
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_rec_size_err, qel_table_name}));
    // Slots 2 and 3 hold the record-size code, so slots 4 and 5 hold its number argument. The
    // value is the full 4 + 65535, not the 3 that would be left in 16 bits.
    EXPECT_EQ(harness_.status()[5], 65539);
    // Two that wrap together, and the longest record that fits.
    EXPECT_EQ(
        error_of([&] {
            // Neither column is too long by itself. The sum is 4 + 80000 = 80004, which cut to 16
            // bits would be 14468 and pass for a valid length, so the limit has to be tested on
            // the wider sum.
            FMT_lay_out_format("BIG", {column(0, FieldTypeCode::Char, 40000), column(1, FieldTypeCode::Char, 40000)});
        }),
        qel_no_meta_update);
    // 4 + 65531 = 65535 is the largest value the 16-bit length of a RecordFormat can hold.
    EXPECT_EQ(FMT_lay_out_format("FITS", {column(0, FieldTypeCode::Char, 65531)}).length, 65535u);
}

// Two comparisons have to agree: same_record_format between two in-memory formats, and
// FMT_same_layout between a fresh layout and an in-memory format.
TEST_F(RecordFormatTest, FormatsDifferByAnyDescriptorField) {
    // The returned format points into the caller's vector and owns nothing. Each format therefore
    // needs a vector of its own that outlives it; passing the same one twice would clear the
    // descriptors the earlier format still points to.
    auto format_of = [](const FormatLayout& layout, std::vector<ValueDescriptor>& fields) {
        fields.clear();
        for (const StoredDescriptor& stored : layout.fields)
            fields.push_back(CONV_descriptor_from_stored(stored, nullptr));
        RecordFormat format;
        format.length = static_cast<uint16_t>(layout.length);
        format.count = static_cast<uint16_t>(fields.size());
        format.fields = fields.data();
        return format;
    };
    const FormatLayout integer = FMT_lay_out_format("T", {column(0, FieldTypeCode::Integer)});
    const FormatLayout again = FMT_lay_out_format("T", {column(0, FieldTypeCode::Integer)});
    const FormatLayout floating = FMT_lay_out_format("T", {column(0, FieldTypeCode::Float)});
    std::vector<ValueDescriptor> a, b, c;
    const RecordFormat first = format_of(integer, a);
    EXPECT_TRUE(same_record_format(first, format_of(again, b)));
    EXPECT_TRUE(FMT_same_layout(again, first));
    // INTEGER to FLOAT: same length and offsets, another type.
    EXPECT_EQ(floating.length, integer.length);
    EXPECT_FALSE(same_record_format(first, format_of(floating, c)));
    EXPECT_FALSE(FMT_same_layout(floating, first));
}

TEST_F(RecordFormatTest, TheLastFormatNumberIsRefused) {
    // The number passed is the one the relation has now: from 254 there is still 255 to move to,
    // while 255 has no successor.
    EXPECT_EQ(error_of([&] { FMT_refuse_if_last_format("T", 254); }), 0);
    EXPECT_EQ(error_of([&] { FMT_refuse_if_last_format("T", 255); }), qel_no_meta_update);
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_table_name, qel_version_err}));
    // Here the table name's code comes second in the vector, so its string argument is in slot 5.
    EXPECT_STREQ(reinterpret_cast<const char*>(harness_.status()[5]), "T");
}

// The bounds are given out of dimension order on purpose; each row is placed by its dimension
// number. With 3 and 5 elements per dimension the array has 15 elements of 4 bytes, 60 in all, and
// a step in the first dimension skips the 5 elements of the second.
TEST_F(RecordFormatTest, AnArrayDescriptionIsWrittenFieldByField) {
    // INTEGER [1:3, 0:4]: rows for dimension 2 and -1 are passed over.
    const ArrayDescription description =
        build_array_description("T", of_type(FieldTypeCode::Integer), 2, {{1, 0, 4}, {0, 1, 3}, {2, 7, 9}, {-1, 5, 6}});
    // Sized for a full description; the encoder returns how much of it was used. Here that is a
    // 16-byte head and four 12-byte parts, 64 bytes, the number that also stands in the head.
    uint8_t bytes[sizeof(ArrayDescription)];
    const uint16_t length = ARRAY_encode_description(description, bytes);
    // clang-format off
    const Bytes golden = {
        1, 2, 1, 0, 4, 0, 64, 0, 15, 0, 0, 0, 60, 0, 0, 0,  // head
        DT_INTEGER, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,       // element, address word 0
        5, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0,                // step 5, 1:3
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                // no element here
        1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0,                // step 1, 0:4
    };
    // clang-format on
    EXPECT_EQ(Bytes(bytes, bytes + length), golden);
    // The same codec reads it back.
    const ArrayDescription read = ARRAY_decode_description(golden.data(), golden.size());
    // Encoding the decoded description must give the same bytes, which shows that decoding loses
    // nothing the format stores.
    uint8_t again[sizeof(ArrayDescription)];
    EXPECT_EQ(Bytes(again, again + ARRAY_encode_description(read, again)), golden);

    // As run-time items 10 and 11; a dimension without a row keeps 0:0.
    RuntimeDescription runtime("T");
    // Item 10 carries the number of dimensions in two bytes. Item 11 is its item byte followed by
    // the 64 encoded bytes, which makes 65.
    runtime.put_array_items(description);
    ASSERT_EQ(runtime.segments().size(), 2u);
    EXPECT_EQ(runtime.segments()[0], (Bytes{10, 2, 0}));
    EXPECT_EQ(runtime.segments()[1].size(), 65u);
    // With no bounds row the single dimension runs 0:0 and so holds one element, here a SMALLINT
    // of 2 bytes.
    const ArrayDescription unbounded = build_array_description("T", of_type(FieldTypeCode::Smallint), 1, {});
    EXPECT_EQ(unbounded.count, 1);
    EXPECT_EQ(unbounded.total_length, 2);
}

// The size cases all reach 2^32, which would wrap to 0 in 32 bits: 65536 * 65536 elements, 2^30
// elements of 4 bytes, and the span from INT32_MIN to INT32_MAX. The products and the span must be
// worked out in a wider type before they are compared with the limit.
TEST_F(RecordFormatTest, ArraysBeyondTheLimitsAreRefused) {
    struct Case {
        const char* what;
        int32_t dimensions;
        std::vector<DimensionBounds> bounds;
        FieldTypeCode type;
    };
    const std::vector<Case> cases = {
        {"no dimension", 0, {}, FieldTypeCode::Integer},
        {"17 dimensions", 17, {}, FieldTypeCode::Integer},
        {"upper below lower", 1, {{0, 5, 4}}, FieldTypeCode::Integer},
        {"more elements than 32 bits count", 2, {{0, 0, 65535}, {1, 0, 65535}}, FieldTypeCode::Smallint},
        {"a total length past 32 bits", 1, {{0, 1, 1 << 30}}, FieldTypeCode::Integer},
        {"bounds whose span passes 32 bits", 1, {{0, INT32_MIN, INT32_MAX}}, FieldTypeCode::Smallint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of([&] { build_array_description("ARR", of_type(c.type), c.dimensions, c.bounds); }),
                  qel_no_meta_update);
        EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_table_name, qel_imp_exc}));
    }
    // 16 dimensions is the most accepted. Without rows each one is 0:0, so the array has a single
    // element and no size limit interferes.
    EXPECT_EQ(error_of([&] { build_array_description("ARR", of_type(FieldTypeCode::Integer), 16, {}); }), 0);
}

TEST_F(RecordFormatTest, RuntimeItemsFitOneSegmentOrAreRefused) {
    RuntimeDescription runtime("T");
    // One byte less than the limit, because the item's own number takes the first byte of the
    // segment.
    const Bytes longest(kRuntimeLongestSegment - 1, 7);
    EXPECT_EQ(
        error_of([&] { runtime.put_runtime_item(RuntimeItem::default_value, longest.data(), longest.size()); }), 0);
    EXPECT_EQ(runtime.segments().back().size(), kRuntimeLongestSegment);
    const Bytes longer(kRuntimeLongestSegment, 7);
    EXPECT_EQ(error_of([&] { runtime.put_runtime_item(RuntimeItem::default_value, longer.data(), longer.size()); }),
              qel_no_meta_update);
    // The refused item leaves nothing behind: the only segment is still the one that fitted.
    EXPECT_EQ(runtime.segments().size(), 1u);
}

// A table's rows: ids given to new columns, flags, items in their order.
TEST_F(RecordFormatTest, ATablesRowsGiveItsItemsIdsAndFormat) {
    RelationFacts table;
    table.name = "T";
    // The next free id is 3, but B already holds 7. A takes 3, and C must go past B and takes 8,
    // so the next free id ends at 9. Continuing to count from 4 would sooner or later hand out 7
    // twice.
    table.next_field_id = 3;
    std::vector<ColumnRow> rows(3);
    rows[0].name = "A";  // new, NOT NULL in its domain, the domain's default
    rows[0].field_type = 8;
    rows[0].domain_null_flag = true;
    rows[0].domain_default = Bytes{5, 1};
    rows[1].name = "B";  // has id 7 and flag; its own default wins
    rows[1].field_id = 7;
    rows[1].update_flag = 1;
    rows[1].field_type = 14;
    rows[1].length = 3;
    rows[1].default_value = Bytes{5, 2};
    rows[1].domain_default = Bytes{5, 3};
    rows[1].security_class = "SQL$B";
    rows[2].name = "C";  // computed: flag 0, no space
    rows[2].field_type = 8;
    rows[2].computed_blr = Bytes{5, 4};

    // The order comes from more than the sequence number. SYSTEM leads in spite of its 9, then
    // USER_1 and USER_2 follow by number, with a missing system flag treated like 0. FK_ACTION
    // comes after the user triggers in spite of its 0, CHECK_1 with system flag 3 is last, and the
    // inactive OFF is left out.
    std::vector<TriggerRow> triggers = {
        {"USER_2", 2, 0, false, false}, {"CHECK_1", 1, 3, false, false},           {"SYSTEM", 9, 1, false, false},
        {"OFF", 0, 0, true, false},     {"USER_1", 1, std::nullopt, false, false}, {"FK_ACTION", 0, 0, false, true},
    };
    const RelationDescription described = FMT_describe_relation(table, rows, triggers);
    EXPECT_EQ(rows[0].field_id, 3);
    EXPECT_EQ(rows[2].field_id, 8);
    EXPECT_EQ(rows[0].update_flag, 1);
    EXPECT_EQ(rows[2].update_flag, 0);
    EXPECT_EQ(described.next_field_id, 9);
    // These are indexes into rows, not column ids. B is absent because it came with both its id
    // and its update flag, so nothing has to be written back for it.
    EXPECT_EQ(described.rows_changed, (std::vector<size_t>{0, 2}));
    EXPECT_TRUE(described.computed_flag_set);
    EXPECT_EQ(described.triggers, (std::vector<std::string>{"SYSTEM", "USER_1", "USER_2", "FK_ACTION", "CHECK_1"}));

    // Each entry is one segment beginning with its item number; a column id follows low byte
    // first. A column's items stay together behind its id and name, in row order, and the triggers
    // come after all columns. Item 21 appears for A alone, the one column that is NOT NULL, and
    // B's domain default {5, 3} is missing because the column's own default replaces it.
    const std::vector<Bytes> expected = {
        {0, 3, 0},
        {1, 'A'},
        {6, 5, 1},
        {21, 5, 59, 61, 24, 0, 0, 0, 76},
        {0, 7, 0},
        {1, 'B'},
        {6, 5, 2},
        {8, 'S', 'Q', 'L', '$', 'B'},
        {0, 8, 0},
        {1, 'C'},
        {4, 5, 4},
        {9, 'S', 'Y', 'S', 'T', 'E', 'M'},
        {9, 'U', 'S', 'E', 'R', '_', '1'},
        {9, 'U', 'S', 'E', 'R', '_', '2'},
        {9, 'F', 'K', '_', 'A', 'C', 'T', 'I', 'O', 'N'},
        {9, 'C', 'H', 'E', 'C', 'K', '_', '1'},
    };
    EXPECT_EQ(described.runtime, expected);

    // The described columns feed straight into the layout. Nine descriptors need one group of
    // flags, A takes 4 to 7 and B's three characters 8 to 10, so the length is 11. The computed C
    // keeps its type in its descriptor but has offset 0.
    const FormatLayout layout = FMT_lay_out_format("T", described.columns);
    ASSERT_EQ(layout.fields.size(), 9u);
    EXPECT_EQ(layout.fields[3].offset, 4u);
    EXPECT_EQ(layout.fields[7].offset, 8u);
    EXPECT_EQ(layout.fields[8].offset, 0u);
    EXPECT_EQ(layout.fields[8].dtype, DT_INTEGER);
    EXPECT_EQ(layout.length, 11u);
}

// The same row is described twice, first without and then with an update trigger, and only the
// trigger turns its update flag from 0 to 1.
TEST_F(RecordFormatTest, AViewOfTwoRelationsIsUpdatableOnlyThroughItsTrigger) {
    RelationFacts view;
    view.name = "V";
    view.view = true;
    // The facts hold no list of base relations; the key length stands for them, with 8 bytes for
    // each of the two.
    view.dbkey_length = 16;
    std::vector<ColumnRow> rows(1);
    rows[0].name = "X";
    rows[0].field_type = 8;
    rows[0].view_context = 2;
    rows[0].base_field = "BX";
    const RelationDescription plain = FMT_describe_relation(view, rows, {});
    EXPECT_EQ(rows[0].update_flag, 0);
    // A view column adds item 2 with its context number in two bytes and item 3 with the name of
    // the base field.
    EXPECT_EQ(plain.runtime, (std::vector<Bytes>{{0, 0, 0}, {1, 'X'}, {2, 2, 0}, {3, 'B', 'X'}}));

    view.has_update_trigger = true;
    // The first call wrote 0 into the row. Clearing it makes the second call choose a flag afresh
    // instead of finding one already set.
    rows[0].update_flag.reset();
    rows[0].computed_blr = Bytes{5};  // the trigger decides even over a computed column
    FMT_describe_relation(view, rows, {});
    EXPECT_EQ(rows[0].update_flag, 1);
}

TEST_F(RecordFormatTest, AnUnknownCharacterSetIsRefusedNamingTheRelation) {
    RelationFacts table;
    table.name = "T";
    std::vector<ColumnRow> rows(1);
    rows[0].name = "A";
    rows[0].field_type = 14;
    rows[0].length = 4;
    // A number no character set has. The same row with set 0 is accepted further down, so the
    // refusal is due to this value alone.
    rows[0].charset = 250;
    EXPECT_EQ(error_of([&] { FMT_describe_relation(table, rows, {}); }), qel_no_meta_update);
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_random, qel_text_subtype}));
    rows[0].charset = 0;
    // The id is cleared so that the second call starts from a new column, whatever the refused
    // call had already assigned.
    rows[0].field_id.reset();
    EXPECT_EQ(error_of([&] { FMT_describe_relation(table, rows, {}); }), 0);
}

TEST_F(RecordFormatTest, ColumnIdsBeyondAFormatsFieldCountAreRefused) {
    RelationFacts table;
    table.name = "T";
    // A format counts highest id + 1 fields in 16 bits, so 65534 is the last usable id. 65535
    // would need a count of 65536, and 70000 cut to 16 bits would turn into 4464, the id of some
    // other column.
    for (const int32_t id : {-1, 65535, 70000}) {
        SCOPED_TRACE(id);
        std::vector<ColumnRow> rows(1);
        rows[0].name = "A";
        rows[0].field_type = 8;
        rows[0].field_id = id;
        EXPECT_EQ(error_of([&] { FMT_describe_relation(table, rows, {}); }), qel_no_meta_update);
        EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_table_name, qel_imp_exc}));
    }
    // The layout function has to refuse this by itself, since it can be called without
    // FMT_describe_relation. Its ids are 16 bits wide, so 65535 is the only one out of range it
    // can be given.
    FormatColumn last = column(65535, FieldTypeCode::Smallint);
    EXPECT_EQ(error_of([&] { FMT_lay_out_format("T", {last}); }), qel_no_meta_update);
}

}  // namespace

namespace {

// The catalogue of one relation, kept in memory: what the task reads, and
// what it writes back.
class MemoryCatalogue : public FormatCatalogue {
public:
    // Doubles as the relation's stored row: its name decides which relation exists, and
    // write_relation puts the new format number and next id here, where the next run reads them.
    RelationFacts facts;
    // Tests that expect an update need an id for which the new database has a relation block;
    // changing it to one without a block gives the passed-over case.
    uint16_t relation_id = 200;
    std::vector<ColumnRow> columns;
    std::vector<TriggerRow> triggers;
    std::vector<std::string> columns_written;
    // The format number with its descriptors joined to one blob, in the order stored.
    std::vector<std::pair<int32_t, Bytes>> formats_stored;
    std::vector<std::vector<Bytes>> runtimes;

    bool read_relation(EngineContext*, TransactionRecord*, std::string_view name, RelationFacts* out,
                       uint16_t* id) override {
        // An unknown name answers false and leaves both outputs untouched, which is how a test
        // presents a relation that is gone.
        if (name != facts.name)
            return false;
        *out = facts;
        *id = relation_id;
        return true;
    }
    std::vector<ColumnRow> read_columns(EngineContext*, TransactionRecord*, std::string_view) override {
        return columns;
    }
    std::vector<TriggerRow> read_triggers(EngineContext*, TransactionRecord*, std::string_view) override {
        return triggers;
    }
    // Logs the name and also replaces the row, so that a second run finds the ids and flags of the
    // first and has nothing left to write.
    void write_column(EngineContext*, std::string_view, const ColumnRow& row) override {
        columns_written.push_back(row.name);
        for (ColumnRow& column : columns)
            if (column.name == row.name)
                column = row;
    }
    void store_format(EngineContext*, uint16_t, int32_t number, const std::vector<Bytes>& segments) override {
        // The segments are joined so that a test can compare the descriptor bytes without caring
        // where they were split.
        Bytes descriptor;
        for (const Bytes& segment : segments)
            descriptor.insert(descriptor.end(), segment.begin(), segment.end());
        formats_stored.emplace_back(number, descriptor);
    }
    // Does nothing, so formats_stored stays a full log of what was stored.
    void erase_format(EngineContext*, uint16_t, int32_t) override {}
    void write_relation(EngineContext*, std::string_view, const std::vector<Bytes>& runtime, int32_t format,
                        int32_t next_field_id) override {
        // One entry is added for each write of the relation, also when the format did not change,
        // so the size tells how many runs got this far.
        runtimes.push_back(runtime);
        facts.format = format;
        facts.next_field_id = next_field_id;
    }
};

// Runs the format task on a real database and transaction, with only the catalogue's rows replaced
// by memory.
class FormatTaskTest : public NewDatabaseTest {
protected:
    FormatTaskTest() { FMT_install_catalogue(&catalogue_); }
    // The destructor's body runs before catalogue_ is destroyed, so the engine lets go of the
    // pointer while it is still valid.
    ~FormatTaskTest() override { FMT_install_catalogue(nullptr); }

    // Runs the task's phases on an item for the relation -> the code of a failure.
    QEL_STATUS run_task(TransactionRecord* transaction) {
        // The phases are called here directly instead of by a commit, so the transaction stays
        // active and one test can run the task several times. Phases 1 and 2 must ask to be called
        // again and phase 3 must finish; an error raised in any of them skips the rest and becomes
        // the returned code.
        DeferredWork* item = DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, catalogue_.facts.name, 0);
        return error_of([&] {
            EXPECT_EQ(task_update_format(context(), 1, item, transaction), TaskAnswer::again);
            EXPECT_EQ(task_update_format(context(), 2, item, transaction), TaskAnswer::again);
            EXPECT_EQ(task_update_format(context(), 3, item, transaction), TaskAnswer::done);
        });
    }

    std::vector<QEL_STATUS> codes() { return codes_of(status()); }
    std::string status_text() { return std::to_string(status()[1]); }

    MemoryCatalogue catalogue_;
};

TEST_F(FormatTaskTest, ARelationGetsIdsAFormatAndARescanAndKeepsAnUnchangedFormat) {
    ASSERT_EQ(create(), 0) << status_text();
    // The block is fetched after create(), which makes the database it belongs to, and kept so
    // that the task's changes to the cached relation can be seen.
    RelationBlock* relation = META_relation_block(context(), catalogue_.relation_id);
    catalogue_.facts.name = "T";
    catalogue_.columns.resize(2);
    catalogue_.columns[0].name = "A";
    catalogue_.columns[0].field_type = 8;
    catalogue_.columns[1].name = "B";
    catalogue_.columns[1].field_type = 14;
    catalogue_.columns[1].length = 3;
    // Set by hand so that the task has something to clear; without it the check that the flag is
    // gone would prove nothing.
    relation->flags |= REL_scanned;

    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(run_task(transaction), 0) << status_text();
    EXPECT_EQ(catalogue_.columns_written, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(catalogue_.columns[1].field_id, 1);
    ASSERT_EQ(catalogue_.formats_stored.size(), 1u);
    EXPECT_EQ(catalogue_.formats_stored[0].first, 1);
    // A's descriptor, length 4 at offset 4, then B's, length 3 at offset 8. The record therefore
    // ends at 11, the length expected of the cached format below.
    EXPECT_EQ(catalogue_.formats_stored[0].second,
              (Bytes{DT_INTEGER, 0, 4, 0, 0, 0, 0, 0, 4, 0, 0, 0, DT_CHAR, 0, 3, 0, 0, 0, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(catalogue_.facts.format, 1);
    EXPECT_EQ(catalogue_.facts.next_field_id, 2);
    ASSERT_EQ(relation->current_format_number, 1);
    ASSERT_NE(relation->current_format, nullptr);
    EXPECT_EQ(relation->current_format->length, 11);
    // The format list is indexed by format number, and the current format is the very block in
    // that list, not a copy.
    EXPECT_EQ(relation->formats[1], relation->current_format);
    EXPECT_FALSE(relation->flags & REL_scanned);
    ASSERT_EQ(catalogue_.runtimes.size(), 1u);
    EXPECT_EQ(catalogue_.runtimes[0].front(), (Bytes{0, 0, 0}));
    // The re-scan follows in the same commit.
    DeferredWork* scan = transaction->deferred_work->next;
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->type, WORK_SCAN_RELATION);
    EXPECT_EQ(scan->id, catalogue_.relation_id);
    // The scan finds its relation by id, so the item carries no name.
    EXPECT_EQ(scan->name_length, 0u);

    // Run again on the unchanged rows: no new format, the number stays.
    ASSERT_EQ(run_task(transaction), 0) << status_text();
    EXPECT_EQ(catalogue_.formats_stored.size(), 1u);
    EXPECT_EQ(catalogue_.facts.format, 1);
    // Still the two writes of the first run: the rows now hold their ids and flags, so no column
    // is written again.
    EXPECT_EQ(catalogue_.columns_written.size(), 2u);

    // INTEGER to FLOAT keeps length and offsets but is another format.
    catalogue_.columns[0].field_type = 10;
    // The third run compares with format 1 and finds another type, so it stores number 2 and makes
    // it current.
    ASSERT_EQ(run_task(transaction), 0) << status_text();
    ASSERT_EQ(catalogue_.formats_stored.size(), 2u);
    EXPECT_EQ(catalogue_.formats_stored[1].first, 2);
    EXPECT_EQ(relation->current_format_number, 2);

    // At format 255 the relation can change no more.
    catalogue_.facts.format = 255;
    EXPECT_EQ(run_task(transaction), qel_no_meta_update);
    EXPECT_EQ(codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_table_name, qel_version_err}));
    // The refusal comes before anything is stored: two formats as before, and three relation
    // writes from the three runs that succeeded.
    EXPECT_EQ(catalogue_.formats_stored.size(), 2u);
    EXPECT_EQ(catalogue_.runtimes.size(), 3u);
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
}

TEST_F(FormatTaskTest, AGoneRelationIsPassedOver) {
    ASSERT_EQ(create(), 0) << status_text();
    catalogue_.facts.name = "T";
    TransactionRecord* transaction = harness_.start();
    // The catalogue knows only T, so read_relation answers false and phase 3 ends as done, without
    // an error.
    DeferredWork* item = DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, "OTHER", 0);
    EXPECT_EQ(task_update_format(context(), 3, item, transaction), TaskAnswer::done);
    // Known to the catalogue but without a relation block.
    catalogue_.relation_id = 4000;
    // T is found this time, but id 4000 has no block in the cache. All phases still give their
    // usual answers, and the relation's row is not written.
    EXPECT_EQ(run_task(transaction), 0);
    EXPECT_TRUE(catalogue_.runtimes.empty());
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
}

}  // namespace
