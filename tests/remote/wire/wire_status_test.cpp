// Tests of the status vector a response carries: codes and warnings by the
// peer's protocol version, arguments copied or rewritten, and a vector or
// text too large for the response cut without writing past it.
#include "remote/wire/wire_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Kolvane {
namespace {

// A status vector stores a text as its address in an integer word; these two functions convert in
// each direction. The text must live as long as the vector, which is why the tests use static
// arrays.
QEL_STATUS word(const char* text) { return reinterpret_cast<QEL_STATUS>(text); }
const char* text(QEL_STATUS word) { return reinterpret_cast<const char*>(word); }

// Returns the converted words up to and including the terminator, so a case can compare them with
// a plain list. The input must fit in QEL_STATUS_LENGTH words.
std::vector<QEL_STATUS> converted(const std::vector<QEL_STATUS>& input, uint16_t version, WireStatus* status) {
    QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
    std::copy(input.begin(), input.end(), vector);
    WIRE_convert_status(vector, version, status);
    std::vector<QEL_STATUS> words;
    for (int index = 0; index < QEL_STATUS_LENGTH; ++index) {
        words.push_back(status->vector[index]);
        // After conversion every cluster is a kind and one value, so kinds stand at even indexes.
        // A zero at an odd index is an argument's value, not the end.
        if (status->vector[index] == 0 && index % 2 == 0) {
            break;
        }
    }
    return words;
}

// Peers below version 10 get the short code, 335544332 - 335544320 = 12, and no warnings. From 10
// on both go out unchanged. A code without the facility bits, such as 12345, is never shortened.
TEST(WireStatusTest, CodesAndWarningsByVersion) {
    static const char name[] = "RDB$INDEX_1";
    const QEL_STATUS code = qel_bad_trans_handle;  // 335544332
    const QEL_STATUS warning = qel_bad_dpb_form;   // 335544326
    struct Case {
        const char* name;
        std::vector<QEL_STATUS> input;
        uint16_t version;
        std::vector<QEL_STATUS> expected;
    };
    const std::vector<Case> cases = {
        {"error at 8", {1, code, 0}, 8, {1, 12, 0}},
        {"error at 10", {1, code, 0}, 10, {1, 335544332, 0}},
        {"warning after an error at 9", {1, code, 18, warning, 0}, 9, {1, 12, 0}},
        {"warning after an error at 10", {1, code, 18, warning, 0}, 10, {1, code, 18, warning, 0}},
        {"a warning alone at 3", {18, warning, 0}, 3, {0}},
        {"arguments kept", {1, code, 2, word(name), 4, -7, 0}, 10, {1, code, 2, word(name), 4, -7, 0}},
        {"a code without the facility bits", {1, 12345, 0}, 8, {1, 12345, 0}},
        {"an interpreted text", {5, word(name), 1, code, 0}, 9, {5, word(name), 1, 12, 0}},
        {"an empty vector", {0}, 10, {0}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        WireStatus status;
        EXPECT_EQ(converted(item.input, item.version, &status), item.expected);
    }
}

TEST(WireStatusTest, CountedStringsBecomeCopiedStrings) {
    static const char name[] = "EMPLOYEE and more";
    WireStatus status;
    // The counted cluster has three words and its replacement two, so 8 words become 7. The 8
    // characters are followed by more text and no NUL, so the original pointer cannot be reused.
    const auto words = converted({1, qel_no_dup, 3, 8, word(name), 4, 2, 0}, 10, &status);
    ASSERT_EQ(words.size(), 7u);
    EXPECT_EQ(words[2], STATUS_ARG_STRING);
    EXPECT_STREQ(text(words[3]), "EMPLOYEE");
    // The copy lies in the status object's own store, so the words must not be used after it is
    // gone.
    EXPECT_GE(text(words[3]), status.texts);
    EXPECT_LT(text(words[3]), status.texts + sizeof status.texts);
    EXPECT_EQ(words[4], STATUS_ARG_NUMBER);
    EXPECT_EQ(words[5], 2);
}

TEST(WireStatusTest, OtherKindsAreFormattedIntoOneText) {
    WireStatus status;
    const auto words = converted({1, qel_bad_db_handle, 7, 2, 0}, 10, &status);
    ASSERT_EQ(words.size(), 5u);
    EXPECT_EQ(words[2], STATUS_ARG_TEXT);
    // Only a text that is not empty is required; its wording is left open.
    EXPECT_NE(std::strlen(text(words[3])), 0u);
    EXPECT_EQ(words[4], 0);
}

TEST(WireStatusTest, TextsBeyondTheStoreAreCut) {
    const std::string long_text(255, 'x');
    std::vector<QEL_STATUS> input = {1, qel_no_dup};
    for (int index = 0; index < 5; ++index) {  // 5 x 256 bytes > 1024
        input.insert(input.end(), {3, 255, word(long_text.c_str())});
    }
    input.push_back(0);
    WireStatus status;
    const auto words = converted(input, 10, &status);
    // Two words for the code, two for each of the five strings and the terminator: 2 + 10 + 1 =
    // 13. No cluster is dropped when the store is full.
    ASSERT_EQ(words.size(), 13u);
    size_t total = 0;
    for (size_t index = 3; index < 12; index += 2) {
        EXPECT_EQ(words[index - 1], STATUS_ARG_STRING);
        const char* copy = text(words[index]);
        // A string with no room may point outside the store, so only copies inside it are counted:
        // 4 x 256 = 1024.
        if (copy >= status.texts && copy < status.texts + sizeof status.texts) {
            total += std::strlen(copy) + 1;
        }
    }
    EXPECT_EQ(std::strlen(text(words[3])), 255u);
    EXPECT_EQ(std::strlen(text(words[11])), 0u);  // nothing left for the fifth
    EXPECT_EQ(total, kWireStatusTextBytes);       // four whole texts, each with its NUL
}

TEST(WireStatusTest, AVectorThatWouldOverflowKeepsItsTerminator) {
    // Ten two-word clusters and no terminator in the input's 20 words.
    QEL_STATUS input[QEL_STATUS_LENGTH];
    input[0] = 1;
    input[1] = qel_no_dup;
    for (int index = 2; index < QEL_STATUS_LENGTH; index += 2) {
        input[index] = 4;
        // Each value is its cluster's index, so the checks can tell which cluster came last.
        input[index + 1] = index;
    }
    WireStatus status;
    WIRE_convert_status(input, 10, &status);
    // The tenth cluster gives way to the terminator at index 18. Word 17 still holds 16, the value
    // of the ninth cluster, so only one was lost.
    EXPECT_EQ(status.vector[QEL_STATUS_LENGTH - 2], 0);
    EXPECT_EQ(status.vector[QEL_STATUS_LENGTH - 3], 16);
}

}  // namespace
}  // namespace Kolvane
