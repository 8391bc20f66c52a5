// parameter_blocks_test.cpp: the bytes of database parameter blocks built and
// extended, blob parameter blocks parsed, event blocks built and their
// count changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/api/parameter_blocks.h"
#include "qvapi.h"

using namespace Kolvane;

namespace {

// Checks byte layouts by copying a raw block into a vector and comparing it with the expected
// bytes. Database blocks grow through a pointer and a length passed by address, so a call
// continues from what the last one left there. Blob blocks go the other way, from bytes to values,
// and the event tests build two parallel blocks and then compare their counts. The blocks made
// here are released with vtd__dealloc when a test is done with them.
std::vector<uint8_t> bytes_of(const char* block, int length) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(block),
                                reinterpret_cast<const uint8_t*>(block) + length);
}

TEST(DatabaseParameterBlock, ExpandEmptyBlockWithUserName) {
    char* block = nullptr;
    int16_t length = 0;
    // The argument list is pairs of item code and text, closed by a 0 in place of a code. Starting
    // from a null block, the call must also write the leading version byte.
    qel_expand_dpb(&block, &length, qel_dpb_user_name, "SYSDBA", 0);
    ASSERT_NE(block, nullptr);
    // One version byte, one code byte, one length byte and six letters: 1 + 1 + 1 + 6 = 9.
    EXPECT_EQ(length, 9);
    EXPECT_EQ(bytes_of(block, length), (std::vector<uint8_t>{1, 28, 6, 'S', 'Y', 'S', 'D', 'B', 'A'}));
    vtd__dealloc(block);
}

TEST(DatabaseParameterBlock, ExpandAppendsStringItemsAndFreesTheBlockItMade) {
    char* block = nullptr;
    int16_t length = 0;
    qel_expand_dpb(&block, &length, qel_dpb_user_name, "U", 0);
    // Keeps the old address so that ownership can be asked about after the next call has replaced
    // the block.
    char* first = block;
    ASSERT_TRUE(PB_block_is_owned(first));
    // A null value and an item that is not a string item are passed over.
    qel_expand_dpb(&block, &length, qel_dpb_password, "pw", qel_dpb_lc_ctype, nullptr, 99, "x",
                   qel_dpb_sql_role_name, "R", 0);
    EXPECT_NE(block, first);
    EXPECT_FALSE(PB_block_is_owned(first));
    EXPECT_TRUE(PB_block_is_owned(block));
    // The skipped pairs leave no bytes, yet their values are still consumed, or the role name
    // after them would be read out of step: 1 + 3 + 4 + 3 = 11 bytes.
    EXPECT_EQ(bytes_of(block, length), (std::vector<uint8_t>{1, 28, 1, 'U', 29, 2, 'p', 'w', 60, 1, 'R'}));
    vtd__dealloc(block);
}

TEST(DatabaseParameterBlock, TheCallersOwnBlockIsCopiedNeverFreed) {
    // An array on the stack must not reach the deallocator, so the expansion has to tell it apart
    // from a block it allocated itself.
    char local[] = {1, 28, 1, 'U'};
    char* block = local;
    int16_t length = sizeof local;
    qel_expand_dpb(&block, &length, qel_dpb_password, "p", 0);
    EXPECT_NE(block, local);
    EXPECT_EQ(local[3], 'U');
    EXPECT_EQ(bytes_of(block, length), (std::vector<uint8_t>{1, 28, 1, 'U', 29, 1, 'p'}));
    vtd__dealloc(block);
}

TEST(DatabaseParameterBlock, AddStringAndReservedItem) {
    char* block = nullptr;
    int16_t length = 0;
    EXPECT_EQ(PB_add_dpb_string(&block, &length, 99, "x", 1), 1);
    EXPECT_EQ(block, nullptr);
    // An item's length is held in one byte, so 256 is the first length that cannot be stored. The
    // refusal returns 1 and leaves the block null.
    const std::string long_text(256, 'a');
    EXPECT_EQ(PB_add_dpb_string(&block, &length, qel_dpb_user_name, long_text.c_str(), 256), 1);
    EXPECT_EQ(block, nullptr);
    // The explicit length of 4 carries the text past its embedded zero byte; measuring it as a C
    // string would stop at 2.
    EXPECT_EQ(PB_add_dpb_string(&block, &length, qel_dpb_lc_messages, "ab\0c", 4), 0);
    EXPECT_EQ(bytes_of(block, length), (std::vector<uint8_t>{1, 47, 4, 'a', 'b', 0, 'c'}));
    EXPECT_EQ(PB_add_reserved_item(&block, &length, "r"), 0);
    EXPECT_EQ(PB_add_reserved_item(&block, &length, "s"), 0);  // already there
    // The second reserved item reports success but changes nothing: the value stays 'r', not 's'.
    EXPECT_EQ(bytes_of(block, length), (std::vector<uint8_t>{1, 47, 4, 'a', 'b', 0, 'c', 53, 1, 'r'}));
    vtd__dealloc(block);
}

TEST(BlobParameterBlock, ItemsAreParsedAndBadBlocksLeaveZeros) {
    struct Case {
        std::vector<uint8_t> block;
        int16_t source, target, source_charset, target_charset;
        QEL_LONG type;
    };
    // In the first row, 1 is the version, then each item is code, length, value: 1,1,5 gives
    // source 5, and 5,2,0x15,0 gives target charset 0x15, low byte first.
    const Case cases[] = {
        {{1, 1, 1, 5, 2, 1, 1, 3, 1, 1, 4, 1, 3, 5, 2, 0x15, 0}, 5, 1, 3, 0x15, 1},
        {{1, 9, 2, 7, 7, 2, 1, 4}, 0, 4, 0, 0, 0},  // unknown item passed over
        {{2, 1, 1, 5}, 0, 0, 0, 0, 0},                // not version 1
        {{1, 1, 1, 5, 2, 4, 1}, 5, 0, 0, 0, 0},       // item runs past the end
        {{}, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that the parser writes every output, including zeros for items the
        // block does not hold.
        int16_t source = -1, target = -1, source_charset = -1, target_charset = -1;
        const QEL_LONG type = PB_parse_blob_params(static_cast<int16_t>(c.block.size()), c.block.data(), &source,
                                                   &target, &source_charset, &target_charset);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(source_charset, c.source_charset);
        EXPECT_EQ(target_charset, c.target_charset);
    }
}

TEST(EventBlock, BuiltFromNamesWithoutTrailingBlanks) {
    char* events = nullptr;
    char* results = nullptr;
    const QEL_LONG length = PB_build_event_block(&events, &results, 2, "A  ", "BB");
    // The version byte, then for each name a length byte, the name and a four-byte count: 1 + (1 +
    // 1 + 4) + (1 + 2 + 4) = 14.
    ASSERT_EQ(length, 14);
    const std::vector<uint8_t> expected = {1, 1, 'A', 0, 0, 0, 0, 2, 'B', 'B', 0, 0, 0, 0};
    EXPECT_EQ(bytes_of(events, 14), expected);
    EXPECT_EQ(bytes_of(results, 14), expected);
    vtd__dealloc(events);
    vtd__dealloc(results);

    // Fixed fields of 31 characters, not terminated.
    char field1[31];
    char field2[31];
    std::memset(field1, ' ', sizeof field1);
    std::memset(field2, ' ', sizeof field2);
    std::memcpy(field1, "EV1", 3);
    std::memset(field2, 'Z', sizeof field2);
    const char* names[] = {field1, field2};
    int16_t ref_length = 0;
    PB_build_event_block_ref(&events, &results, 2, names, &ref_length);
    // The blanks after EV1 are cut, leaving 3 characters, while the second name fills its field.
    // The total is 45.
    EXPECT_EQ(ref_length, 1 + (3 + 5) + (31 + 5));
    EXPECT_EQ(static_cast<uint8_t>(events[1]), 3);
    // Offset 9 follows the version byte, the first length byte, three letters and four count
    // bytes.
    EXPECT_EQ(static_cast<uint8_t>(events[9]), 31);
    vtd__dealloc(events);
    vtd__dealloc(results);
}

TEST(EventBlock, CountChangesAndTheNewCountsCarriedOver) {
    char* events = nullptr;
    char* results = nullptr;
    const auto length = static_cast<int16_t>(PB_build_event_block(&events, &results, 2, "A", "BB"));
    // With names of one and two letters the counts start at offsets 3 and 10. Setting the lowest
    // byte is enough for these small numbers.
    events[3] = 3;    // A's count 3
    results[3] = 5;   // then 5
    results[10] = 1;  // BB's count 0, then 1
    QEL_ULONG counts[2] = {};
    PB_event_count_changes(counts, length, events, results);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(counts[1], 1u);
    // The new counts are copied into the first block, so the next comparison starts from 5 and 1
    // and does not report the same events twice.
    EXPECT_EQ(events[3], 5);
    EXPECT_EQ(events[10], 1);
    vtd__dealloc(events);
    vtd__dealloc(results);
}

}  // namespace
