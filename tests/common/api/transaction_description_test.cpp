// transaction_description_test.cpp: the bytes of a description, the
// refusal of values that do not fit an item, and a reader that never reads
// past the message, whatever it holds.
#include "common/api/transaction_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kolvane {
namespace {

// Writes descriptions with TDESC_begin and TDESC_add_item, then reads them back whole with
// TDESC_parse or item by item with DescriptionReader. A message is a version byte followed by
// items of code, length and value. Order carries meaning: a database path opens a member, and an
// id or remote site belongs to the member opened last. The tables pair hand-made messages with the
// answer expected, among them cut, misplaced and unknown items.
TEST(TransactionDescription, OneDatabaseIsTheVersionByteAndThreeItems) {
    std::vector<uint8_t> message{9, 9};
    TDESC_begin(message);
    // The id is stored low byte first, so these four bytes read back as the number 5.
    const uint8_t id[] = {5, 0, 0, 0};
    ASSERT_EQ(TDESC_add_item(message, DescriptionItem::host_site, "hosta"), DescriptionWrite::written);
    ASSERT_EQ(TDESC_add_item(message, DescriptionItem::database_path, "/db/one.kdb"), DescriptionWrite::written);
    ASSERT_EQ(TDESC_add_item(message, DescriptionItem::transaction_id, std::span<const uint8_t>(id)),
              DescriptionWrite::written);
    const std::vector<uint8_t> expected{1,   1,   5,   'h', 'o', 's', 't', 'a', 2, 11, '/', 'd', 'b', '/',
                                        'o', 'n', 'e', '.', 'k', 'd', 'b', 3,   4, 5,  0,   0,   0};
    // 1 + (2 + 5) + (2 + 11) + (2 + 4) bytes; the buffer's old bytes are gone.
    EXPECT_EQ(message, expected);
    EXPECT_EQ(message.size(), 27u);

    TransactionDescription description;
    ASSERT_EQ(TDESC_parse(message, &description), DescriptionParse::ok);
    EXPECT_EQ(description.host_site, "hosta");
    // Asserted, not just expected, because the lines below index the first member.
    ASSERT_EQ(description.members.size(), 1u);
    EXPECT_EQ(description.members[0].database, "/db/one.kdb");
    uint32_t number = 0;
    ASSERT_TRUE(TDESC_id_number(description.members[0], &number));
    EXPECT_EQ(number, 5u);
}

TEST(TransactionDescription, AValueOver255BytesIsRefusedAndTheMessageKept) {
    std::vector<uint8_t> message;
    TDESC_begin(message);
    // 255 is the largest value one length byte can state, so this item must be accepted in full.
    EXPECT_EQ(TDESC_add_item(message, DescriptionItem::database_path, std::string(255, 'p')),
              DescriptionWrite::written);
    const std::vector<uint8_t> before = message;
    EXPECT_EQ(TDESC_add_item(message, DescriptionItem::database_path, std::string(256, 'p')),
              DescriptionWrite::too_long);
    // A refused item must leave no code or length byte behind, or a reader would take the next
    // item for its value.
    EXPECT_EQ(message, before);
    EXPECT_EQ(message.size(), 1u + 2u + 255u);
}

TEST(TransactionDescription, TheParserTakesWhatIsWholeAndRefusesTheRest) {
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        DescriptionParse answer;
        // Compared only when the answer is ok; a refused message says nothing here about how many
        // members were collected.
        size_t members;
    };
    // A path of length 0 still opens a member, so the row of empty values gives one. In the remote
    // site row, the item with code 4 falls between two paths and goes with the first of them.
    const Case cases[] = {
        {"empty", {}, DescriptionParse::bad_version, 0},
        {"version only", {1}, DescriptionParse::ok, 0},
        {"version 2", {2, 1, 1, 'h'}, DescriptionParse::bad_version, 0},
        {"header cut after the code", {1, 2}, DescriptionParse::truncated, 0},
        {"value longer than what is left", {1, 2, 5, 'a', 'b'}, DescriptionParse::truncated, 0},
        {"empty values", {1, 1, 0, 2, 0, 3, 0}, DescriptionParse::ok, 1},
        {"remote site of a member", {1, 2, 1, 'a', 3, 1, 7, 4, 2, 'r', 's', 2, 1, 'b'}, DescriptionParse::ok, 2},
        {"unknown item", {1, 9, 0}, DescriptionParse::unknown_item, 0},
        {"id before any path", {1, 1, 1, 'h', 3, 1, 7}, DescriptionParse::out_of_place, 0},
        {"remote site before any path", {1, 4, 1, 'r'}, DescriptionParse::out_of_place, 0},
    };
    for (const Case& c : cases) {
        TransactionDescription description;
        // A stale name put in beforehand shows that a successful parse clears the host site even
        // when the message holds no such item.
        description.host_site = "left over";
        EXPECT_EQ(TDESC_parse(c.message, &description), c.answer) << c.what;
        if (c.answer == DescriptionParse::ok) {
            EXPECT_EQ(description.members.size(), c.members) << c.what;
            EXPECT_NE(description.host_site, "left over") << c.what;
        }
    }
    TransactionDescription description;
    ASSERT_EQ(TDESC_parse(std::vector<uint8_t>{1, 2, 1, 'a', 3, 1, 7, 4, 2, 'r', 's', 2, 1, 'b'}, &description),
              DescriptionParse::ok);
    EXPECT_EQ(description.members[0].remote_site, "rs");
    // Both the id and the remote site come after path "a" and before path "b", so the second
    // member is left without an id.
    EXPECT_EQ(description.members[0].transaction_id, std::vector<uint8_t>{7});
    EXPECT_TRUE(description.members[1].transaction_id.empty());
}

// Every prefix of a valid message, read item by item, stops inside it.
TEST(TransactionDescription, TheReaderStopsAtEveryCutWithoutReadingPastIt) {
    // The message is 12 bytes: 1 for the version, 2 + 1 for the host and 2 + 6 for the path.
    std::vector<uint8_t> whole;
    TDESC_begin(whole);
    TDESC_add_item(whole, DescriptionItem::host_site, "h");
    TDESC_add_item(whole, DescriptionItem::database_path, "/x.kdb");
    for (size_t size = 0; size <= whole.size(); ++size) {
        // A copy of exactly that size, so that a read past it is caught.
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(size));
        DescriptionReader reader(cut);
        DescriptionEntry entry;
        DescriptionStep step;
        size_t items = 0;
        // The loop ends on the first step that is not an item, and that step is kept for the check
        // after it.
        while ((step = reader.next(&entry)) == DescriptionStep::item) {
            // The entry's value points into the message itself, so its end can be compared with
            // the end of the cut.
            EXPECT_LE(entry.value.data() + entry.value.size(), cut.data() + cut.size());
            ++items;
        }
        // Items end at sizes 1, 4 and 12. A cut there looks like a complete shorter message, so
        // the reader reports the end, not a truncation.
        const bool whole_items = size == 1 || size == 4 || size == whole.size();
        const DescriptionStep expected = size == 0     ? DescriptionStep::bad_version
                                         : whole_items ? DescriptionStep::end
                                                       : DescriptionStep::truncated;
        EXPECT_EQ(step, expected) << size;
        // Sizes 0 to 3 hold no whole item, 4 to 11 hold the host alone, and 12 holds both.
        EXPECT_EQ(items, size >= whole.size() ? 2u : size >= 4 ? 1u : 0u) << size;
    }
}

TEST(TransactionDescription, AnIdIsANumberOfOneToFourBytes) {
    struct Case {
        std::vector<uint8_t> id;
        bool number;
        uint32_t value;
    };
    // Bytes are weighted from the lowest up: {1, 2} gives 1 + 2 * 256 = 0x0201. No bytes, or more
    // than four, give no number.
    const Case cases[] = {
        {{}, false, 0},
        {{7}, true, 7},
        {{1, 2}, true, 0x0201},
        {{1, 2, 3, 4}, true, 0x04030201},
        {{1, 2, 3, 4, 5}, false, 0},
    };
    for (const Case& c : cases) {
        DescriptionMember member;
        member.transaction_id = c.id;
        uint32_t value = 0;
        EXPECT_EQ(TDESC_id_number(member, &value), c.number) << c.id.size();
        // The value is compared only for ids that convert, so nothing is demanded of the output
        // after a refusal.
        if (c.number) {
            EXPECT_EQ(value, c.value);
        }
    }
}

}  // namespace
}  // namespace Kolvane
