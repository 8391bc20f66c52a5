// The built-in filters over segments in memory: what each lists for the
// system blobs it reads, how lines reach buffers of any size, and what
// stops a listing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/api/transaction_description.h"
#include "engine/data/values/stored_descriptor.h"
#include "engine/entry/security/access_list_writer.h"
#include "engine/requests/filters/filter_chain.h"
#include "engine/requests/filters/line_filters.h"
#include "engine/requests/filters/text_filters.h"
#include "engine/shared/objects/metadata_records.h"
#include "tests/engine/requests/filters/filter_source.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// Encodes one descriptor into the kStoredDescriptorSize bytes it has on disk, as a format blob
// holds it. With the defaults, descriptor(0) gives an empty entry: the listing skips it, yet it
// still takes up a position number.
Bytes descriptor(uint8_t dtype, int8_t scale = 0, uint16_t length = 0, int16_t sub_type = 0) {
    StoredDescriptor stored;
    stored.dtype = dtype;
    stored.scale = scale;
    stored.length = length;
    stored.sub_type = sub_type;
    Bytes bytes(kStoredDescriptorSize);
    CONV_encode_descriptor(stored, bytes.data());
    return bytes;
}

// Appends the parts with nothing between them, so several descriptors can share one segment.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An item is its code byte followed directly by its data, with no length. The end of the segment
// ends the item, which is why list_cases gives each item a segment of its own: field_id with {1,
// 0} is three bytes and lists as "Field id: 1".
Bytes item(RuntimeItem code, const Bytes& data) {
    Bytes bytes{static_cast<uint8_t>(code)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// The mask 0x8F has five bits set and lists as the five letters PCDWR. The 0x1 passed at the
// finish becomes the closing entry for all users, listed as (R).
Bytes owner_and_public_acl() {
    AclBuffer acl;
    SECCL_start_acl(acl);
    SECCL_put_identity(acl, "OWNER", kGranteeUser, 0x8F);
    SECCL_finish_acl(acl, 0x1);
    return acl;
}

// The id bytes {7, 1, 0, 0} are low byte first, 7 + 256 = 263. Item 9 is well formed, with a
// length of 1 and one byte of data, and a known item follows it. A filter that skipped item 9
// instead of stopping would list /db/two.kdb and fail the case.
Bytes description_with_item_9() {
    std::vector<uint8_t> message;
    TDESC_begin(message);
    TDESC_add_item(message, DescriptionItem::host_site, std::string_view("alpha"));
    TDESC_add_item(message, DescriptionItem::database_path, std::string_view("/db/one.kdb"));
    const uint8_t id[] = {7, 1, 0, 0};
    TDESC_add_item(message, DescriptionItem::transaction_id, std::span<const uint8_t>(id));
    message.insert(message.end(), {9, 1, 'x'});
    TDESC_add_item(message, DescriptionItem::database_path, std::string_view("/db/two.kdb"));
    return message;
}

// A BLR string literal of length bytes as an expression.
Bytes literal_blr(uint16_t length) {
    // The length goes in low byte first: 294 is written as 38, 1. Five bytes before the text and
    // blr_eoc after it make length + 6 bytes in all.
    Bytes blr{blr_version5, blr_literal, blr_text, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    blr.insert(blr.end(), length, 'q');
    blr.push_back(blr_eoc);
    return blr;
}

// Joins lists of lines, so that the output of listing_of can stand between fixed lines in one
// expected listing.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One blob and its expected listing. source_type picks the filter through BFLT_builtin_routine,
// and the division into segments is part of the input, since several cases cut an item or a
// descriptor between two of them.
struct ListCase {
    const char* label;
    int16_t source_type;
    std::vector<Bytes> segments;
    std::vector<std::string> lines;  // each arrives as one segment answered with 0
};

// Malformed blobs are expected to open and list like others: what could be read comes first, then
// a line that tells where the data broke off. The nested BLR listings are taken from listing_of
// with an indent of 8, not written out, so they follow the lister if its wording changes.
std::vector<ListCase> list_cases() {
    // A length over 255 also puts the high byte of the literal's length to use.
    const Bytes computed = literal_blr(294);  // 300 bytes in all
    const Bytes array_description(40, 0x11);
    // The first entry is empty, so the listing starts at "1:". The varying string has a stored
    // length of 12 and lists as max length 10, its two count bytes taken off. The case that uses
    // this cuts it at byte 17, and the numbering runs on across the segments.
    const Bytes two = joined({descriptor(0), descriptor(DT_VARCHAR, 0, 12, 3)});
    // Worked values: the component that claims 9 bytes has two behind it. The view context cut
    // short counts as 2 bytes because its code byte is included, and the listing ends there, so
    // the name NEVER must not appear. In printable text the byte 1 becomes a dot while the tab
    // stays.
    return {
        {"an access list of its version alone", 3, {{1, 0}}, {"ACL version 1"}},
        {"the owner and every user",
         3,
         {owner_and_public_acl()},
         {"ACL version 1", "\tperson: OWNER, privileges: (PCDWR)", "\tall users: (*.*), privileges: (R)"}},
        {"an access list cut inside a component",
         3,
         {{1, 1, 2, 9, 'a', 'b'}},
         {"ACL version 1", "ACL component of 9 bytes runs past the end"}},
        {"an access list without its end byte",
         3,
         {{1, 1, 0, 2, 4}},
         {"ACL version 1", "\tall users: (*.*), privileges: (R", "ACL ends inside a privilege list"}},
        {"an empty access list", 3, {{}}, {"ACL is empty"}},
        {"BLR without its end byte lists as it would with it",
         2,
         {{blr_version5, blr_begin, blr_end}},
         listing_of({blr_version5, blr_begin, blr_end, blr_eoc})},
        {"BLR spread over segments",
         2,
         {{blr_version5, blr_begin}, {blr_end, blr_eoc}},
         listing_of({blr_version5, blr_begin, blr_end, blr_eoc})},
        {"printable text split at its newline", 0, {{'a', '\t', 'b', 1, 'c', '\n', 'd'}}, {"a\tb.c", "d"}},
        {"a transaction description stops at an item it does not know",
         7,
         {description_with_item_9()},
         {"Transaction description version: 1", "Host site: alpha", "Database path: /db/one.kdb",
          "    Transaction id: 263", "item 9 not understood"}},
        {"a transaction description cut inside an item",
         8,
         {{1, 1, 5, 'a', 'b'}},
         {"Transaction description version: 1", "an item runs past the end of the description"}},
        {"a format skips its empty descriptors",
         6,
         {joined({descriptor(0), descriptor(DT_SMALLINT, -2, 2)})},
         {"1: SHORT, scale -2"}},
        {"format descriptors cut across segments",
         6,
         {Bytes(two.begin(), two.begin() + 17), Bytes(two.begin() + 17, two.end()), descriptor(DT_BIGINT, -4, 8)},
         {"1: VARYING, max length 10, sub-type 3", "2: INT64, scale -4"}},
        {"a format ending inside a descriptor",
         6,
         {joined({descriptor(DT_DOUBLE, 0, 8), Bytes(5, 0)})},
         {"0: DOUBLE", "1: descriptor cut short after 5 bytes"}},
        {"every type of a format",
         6,
         {joined({descriptor(DT_CHAR, 0, 4), descriptor(DT_CSTRING, 0, 9, 1), descriptor(DT_PACKED, -1, 3),
                  descriptor(DT_BYTE, 1), descriptor(DT_INTEGER, -3), descriptor(DT_QUAD), descriptor(DT_FLOAT),
                  descriptor(DT_D_FLOAT), descriptor(DT_DATE), descriptor(DT_TIME), descriptor(DT_TIMESTAMP),
                  descriptor(DT_BLOB), descriptor(DT_ARRAY), descriptor(DT_4), descriptor(40)})},
         {"0: TEXT, length 4", "1: COUNTED_STRING, length 9, sub-type 1", "2: PACKED DECIMAL, length 3, scale -1",
          "3: BYTE, scale 1", "4: LONG, scale -3", "5: QUAD, scale 0", "6: FLOAT", "7: D_FLOAT", "8: SQL DATE",
          "9: TIME", "10: DATE", "11: BLOB", "12: ARRAY", "13: ", "14: data type 40 unknown"}},
        {"a field description with a long computed BLR and an array column",
         5,
         {item(RuntimeItem::field_id, {1, 0}), item(RuntimeItem::field_name, bytes_of("TOTAL")),
          item(RuntimeItem::computed, computed), item(RuntimeItem::field_id, {2, 0}),
          item(RuntimeItem::field_name, bytes_of("MATRIX")), item(RuntimeItem::security_class, bytes_of("SQL$7")),
          item(RuntimeItem::dimensions, {2, 0}), item(RuntimeItem::array_description, array_description),
          item(RuntimeItem::trigger_name, bytes_of("CHECK_1")), Bytes{77}},
         concat({{"Field id: 1", "    name: TOTAL", "    computed_blr:"},
                 listing_of(computed, 8),
                 {"Field id: 2", "    name: MATRIX", "    security_class: SQL$7", "Array dimensions: 2",
                  "Array descriptor", "    trigger_name: CHECK_1", "*** unknown verb 77 ***"}})},
        {"a field description whose view context is cut short",
         5,
         {item(RuntimeItem::field_id, {3, 0}), item(RuntimeItem::view_context, {1}),
          item(RuntimeItem::field_name, bytes_of("NEVER"))},
         {"Field id: 3", "    view_context: item of 2 bytes is too short"}},
        {"a field description with BLR items of every kind",
         5,
         {item(RuntimeItem::missing_value, literal_blr(1)), item(RuntimeItem::default_value, literal_blr(2)),
          item(RuntimeItem::validation, literal_blr(3)), item(RuntimeItem::not_null, literal_blr(4)),
          item(RuntimeItem::base_field, bytes_of("B")), item(RuntimeItem::view_context, {4, 0})},
         concat({{"    missing_value:"},
                 listing_of(literal_blr(1), 8),
                 {"    default_value:"},
                 listing_of(literal_blr(2), 8),
                 {"    validation_blr:"},
                 listing_of(literal_blr(3), 8),
                 {"    not_null:"},
                 listing_of(literal_blr(4), 8),
                 {"    base_field: B", "    view_context: 4"}})},
    };
}

// Takes each case through open, read to the end and close. The source and stage are made anew each
// time, so the count of bytes served starts again with the case.
TEST(BuiltinFilters, ListSystemBlobsAsLines) {
    for (const ListCase& c : list_cases()) {
        SCOPED_TRACE(c.label);
        FilterSource source(c.segments);
        FilterStage stage(BFLT_builtin_routine(c.source_type), source, c.source_type);
        ASSERT_EQ(stage.act(KO_FILTER_OPEN), 0);
        // The buffer is larger than the expected lines, so each one must arrive whole. Splitting
        // is left to the tests with small buffers.
        const std::vector<Piece> pieces = stage.read_all(4096);
        std::vector<Piece> expected;
        for (const std::string& line : c.lines)
            expected.push_back({line, 0});
        // The texts are compared first, so that a failure shows whether the wording or just an
        // answer code is wrong.
        EXPECT_EQ(texts_of(pieces), c.lines);
        EXPECT_EQ(pieces, expected);
        // Nothing beyond what the source held was asked for twice, nor
        // anything past its end.
        size_t held = 0;
        for (const Bytes& segment : c.segments)
            held += segment.size();
        EXPECT_LE(source.bytes_served(), held);
        EXPECT_EQ(stage.act(KO_FILTER_CLOSE), 0);
    }
}

// Reads one long line through a 16-byte buffer, by way of the access-list filter and then the text
// filter, and checks that the joined pieces give the line back without loss or repetition.
TEST(BuiltinFilters, LinesLongerThanTheBufferArriveInPiecesEachAnsweredWithZero) {
    const std::string name(40, 'N');
    // The name's length is a single byte ahead of the name, so the name can have at most 255
    // characters.
    Bytes acl{1, 1, 3, static_cast<uint8_t>(name.size())};
    acl.insert(acl.end(), name.begin(), name.end());
    acl.insert(acl.end(), {0, 2, 4, 0, 0});
    // The line has 9 + 40 + 17 = 66 characters, so a 16-byte buffer needs at least five pieces for
    // it.
    const std::string line = "\tperson: " + name + ", privileges: (R)";
    for (int16_t type : {int16_t{3}, int16_t{0}}) {
        SCOPED_TRACE(type);
        // The text filter reads the same bytes as any text: the line is the
        // list itself there, its control bytes as dots.
        FilterSource source({type == 3 ? acl : bytes_of(line)});
        FilterStage stage(BFLT_builtin_routine(type), source, type);
        ASSERT_EQ(stage.act(KO_FILTER_OPEN), 0);
        const std::vector<Piece> pieces = stage.read_all(16);
        std::string whole;
        for (const Piece& piece : pieces) {
            EXPECT_LE(piece.text.size(), 16u);
            // The text filter is left out here, as it answers an unfinished piece with
            // KO_FILTER_SEGMENT. The access-list filter gives 0 for such a piece too, so its
            // caller can't tell from the code where a line ends.
            if (type == 3) {
                EXPECT_EQ(piece.code, 0);
            }
            whole += piece.text;
        }
        // No newline is delivered with a line, so the version line runs straight into the next
        // one.
        EXPECT_EQ(whole, type == 3 ? "ACL version 1" + line : line);
        // 66 / 16 is 4 in whole numbers, so five pieces are the least that passes.
        EXPECT_GT(pieces.size(), line.size() / 16);
        stage.act(KO_FILTER_CLOSE);
    }
}

// The newline ends a line and is dropped, and the end of a segment ends a line too, as "three" and
// "four" show.
TEST(BuiltinFilters, TextCarriesWhatFollowsANewlineAndTellsAPartialSegment) {
    FilterSource source({bytes_of("one\ntwo\n\nthree"), bytes_of("four")});
    FilterStage stage(&BFLT_text, source, 0);
    ASSERT_EQ(stage.act(KO_FILTER_OPEN), 0);
    // The total is that of the source, newlines included: 14 bytes in the first segment and 4 in
    // the second.
    EXPECT_EQ(stage.control.total_length, 18);
    // Two newlines in a row give an empty line with code 0, which is not the end of the data.
    // "three" is one byte too long for the buffer and comes as "thre" and "e", while "four" fills
    // it exactly and counts as complete.
    EXPECT_EQ(
        stage.read_all(4),
        (std::vector<Piece>{{"one", 0}, {"two", 0}, {"", 0}, {"thre", KO_FILTER_SEGMENT}, {"e", 0}, {"four", 0}}));
    stage.act(KO_FILTER_CLOSE);
}

// The actions are sent to stages that were not opened, so the refusal must come from the action
// code itself and not from the state an open leaves behind.
TEST(BuiltinFilters, ActionsTheyDoNotServeAreRefused) {
    struct Case {
        int16_t source_type;
        int16_t action;
    };
    const Case cases[] = {
        {2, KO_FILTER_CREATE},      {3, KO_FILTER_PUT_SEGMENT}, {7, KO_FILTER_SEEK}, {5, KO_FILTER_CREATE},
        {6, KO_FILTER_PUT_SEGMENT}, {0, KO_FILTER_CREATE},      {0, KO_FILTER_SEEK}, {2, 9},
        {1, KO_FILTER_SEEK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source_type << " action " << c.action);
        FilterSource source({{1, 0}});
        FilterStage stage(BFLT_builtin_routine(c.source_type), source, c.source_type);
        EXPECT_EQ(stage.act(c.action), KO_FILTER_UNSUPPORTED);
    }
    // 4 is a gap between types that have a filter, 9 lies just above the last one used here, and
    // -1 checks that a negative type is not taken as an index.
    EXPECT_EQ(BFLT_builtin_routine(4), nullptr);
    EXPECT_EQ(BFLT_builtin_routine(9), nullptr);
    EXPECT_EQ(BFLT_builtin_routine(-1), nullptr);
}

// The counts describe the listing and not the stored bytes, and they must be there right after the
// open, before a line has been read.
TEST(BuiltinFilters, LineCountsAddUpInTheControl) {
    FilterSource source({owner_and_public_acl()});
    FilterStage stage(&BFLT_acl, source, 3);
    ASSERT_EQ(stage.act(KO_FILTER_OPEN), 0);
    EXPECT_EQ(stage.control.segment_count, 3);
    const std::string longest = "\tperson: OWNER, privileges: (PCDWR)";
    EXPECT_EQ(stage.control.max_segment, static_cast<int32_t>(longest.size()));
    // 13 + 35 + 34 = 82 characters; no newline is counted for a line.
    EXPECT_EQ(stage.control.total_length,
              static_cast<int32_t>(std::string("ACL version 1").size() + longest.size() +
                                   std::string("\tall users: (*.*), privileges: (R)").size()));
    stage.act(KO_FILTER_CLOSE);
}

}  // namespace
