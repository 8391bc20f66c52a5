// blr_printer_test.cpp: the BLR lister over small and larger requests, its
// error lines, the chr() mode, and every truncated prefix of a request.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/api/blr_printer.h"
#include "common/api/blr_verbs.h"
#include "qvapi.h"

using namespace Kolvane;

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// The result is 0 for a complete listing and -1 after an error; the lines that came before an
// error are kept too.
struct Listing {
    int result = 0;
    Lines lines;
};

// Called once for each finished line. The text is copied into a string, so nothing here depends on
// how long the lister keeps its buffer.
void collect(void* argument, QEL_LONG offset, const char* line) {
    static_cast<Lines*>(argument)->emplace_back(static_cast<int>(offset), line);
}

// Lists exactly these bytes (a vector of their size, so any read past them
// is caught by the sanitizer).
Listing list(const std::vector<uint8_t>& blr, int mode = 0) {
    Listing listing;
    listing.result = vtd__list_blr(blr.data(), blr.size(), collect, &listing.lines, mode);
    return listing;
}

// A store of one parameter into a field, the form the SQL layer writes for
// an INSERT of one column.
const std::vector<uint8_t> kStoreRequest = {
    blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_receive, 0, blr_store, blr_relation, 3, 'E',
    'M', 'P', 0, blr_assignment, blr_parameter, 0, 0, 0, blr_field, 0, 2, 'I', 'D', blr_end, blr_eoc};

// The smallest complete request. Each line carries the offset of its first byte, and blr_end is
// indented one level, three spaces, deeper than the blr_begin it closes.
TEST(BlrPrinter, EmptyBeginGivesFourLines) {
    const Listing listing = list({5, 2, 255, 76});
    EXPECT_EQ(listing.result, 0);
    const Lines expected = {{0, "blr_version5,"}, {1, "blr_begin, "}, {2, "   blr_end, "}, {3, "blr_eoc"}};
    EXPECT_EQ(listing.lines, expected);
}

TEST(BlrPrinter, GoldenListingOfAStore) {
    // The offsets follow from the bytes used: the message header at 2 takes four (verb, number,
    // two-byte count), so its descriptor is at 6. The relation at 11 takes six (verb, length,
    // three letters, context), so the assignment is at 17. A two-byte word prints as two numbers
    // with no space between, low byte first.
    const Listing listing = list(kStoreRequest);
    EXPECT_EQ(listing.result, 0);
    const Lines expected = {
        {0, "blr_version5,"},
        {1, "blr_begin, "},
        {2, "   blr_message, 0, 1,0, "},
        {6, "      blr_long, 0, "},
        {8, "   blr_receive, 0, "},
        {10, "      blr_store, "},
        {11, "         blr_relation, 3, 'E','M','P', 0, "},
        {17, "         blr_assignment, "},
        {18, "            blr_parameter, 0, 0,0, "},
        {22, "            blr_field, 0, 2, 'I','D', "},
        {27, "   blr_end, "},
        {28, "blr_eoc"},
    };
    EXPECT_EQ(listing.lines, expected);
}

TEST(BlrPrinter, GoldenListingOfAForWithSelection) {
    // for (rse 1 relation T 0, boolean eql(fid 0 1, literal long 0 = 7),
    //      sort 1 descending field) send 1 (assignment ...)
    const std::vector<uint8_t> blr = {
        blr_version4, blr_for, blr_rse, 1, blr_rid, 130, 0, 0, blr_boolean, blr_eql, blr_fid, 0, 1, 0,
        blr_literal, blr_long, 0, 7, 0, 0, 0, blr_sort, 1, blr_descending, blr_dbkey, 0, blr_end, blr_send, 1,
        blr_assignment, blr_null, blr_variable, 3, 0, blr_eoc};
    // A literal stays on one line with its type and value: verb, type, scale and four value bytes
    // take 14 to 20, so the sort starts at 21. The sort's count of 1 says how many keys to read
    // before the enclosing selection goes on to its blr_end.
    const Listing listing = list(blr);
    EXPECT_EQ(listing.result, 0);
    const Lines expected = {
        {0, "blr_version4,"},
        {1, "blr_for, "},
        {2, "   blr_rse, 1, "},
        {4, "      blr_rid, 130,0, 0, "},
        {8, "      blr_boolean, "},
        {9, "         blr_eql, "},
        {10, "            blr_fid, 0, 1,0, "},
        {14, "            blr_literal, blr_long, 0, 7,0,0,0,"},
        {21, "      blr_sort, 1, "},
        {23, "         blr_descending, "},
        {24, "            blr_dbkey, 0, "},
        {26, "      blr_end, "},
        {27, "   blr_send, 1, "},
        {29, "      blr_assignment, "},
        {30, "         blr_null, "},
        {31, "         blr_variable, 3,0, "},
        {34, "blr_eoc"},
    };
    EXPECT_EQ(listing.lines, expected);
}

TEST(BlrPrinter, DoubleLiteralIsItsLengthWordAndText) {
    // The value is text behind a two-byte length, not eight binary bytes. The digits print in
    // quotes but the point prints as its number, 46. Seven bytes are used from offset 1, which
    // puts blr_eoc at 8.
    const Listing listing = list({5, blr_literal, blr_double, 3, 0, '1', '.', '5', 76});
    EXPECT_EQ(listing.result, 0);
    const Lines expected = {{0, "blr_version5,"}, {1, "blr_literal, blr_double, 3,0, '1',46,'5',"}, {8, "blr_eoc"}};
    EXPECT_EQ(listing.lines, expected);
}

TEST(BlrPrinter, ErrorLines) {
    struct Case {
        std::vector<uint8_t> blr;
        std::string last_line;
    };
    // Each request breaks one rule: version, final byte, unknown verb, data type, join type,
    // condition type, the object of a lock, and an early end. In the last one only offsets 0 and 1
    // exist, so the read that fails is at offset 2.
    const Case cases[] = {
        {{6, 2, 255, 76}, "*** blr version 6 is not supported ***"},
        {{5, 2, 255, 77}, "*** expected end of command, encounted 77 ***"},
        {{5, 200, 76}, "*** blr operator 200 is undefined ***"},
        {{5, 16, 76}, "*** blr operator 16 is undefined ***"},
        {{5, blr_cast, 99, blr_null, 76}, "*** invalid data type ***"},
        {{5, blr_join_type, 4, 76}, "*** invalid join type ***"},
        {{5, blr_abort, 3, 76}, "*** invalid condition type ***"},
        {{5, blr_lock_relation, 76, 0, 76}, "*** blr_relation or blr_rid must be object of blr_lock_relation, 76 found ***"},
        {{5, blr_begin}, "*** unexpected end of BLR at offset 2 ***"},
    };
    for (const Case& c : cases) {
        const Listing listing = list(c.blr);
        EXPECT_EQ(listing.result, -1);
        ASSERT_FALSE(listing.lines.empty());
        EXPECT_EQ(listing.lines.back().second, c.last_line);
        // Error lines are reported with offset 0 wherever the error lies; where the position
        // matters it is in the text.
        EXPECT_EQ(listing.lines.back().first, 0);
    }
    // A bad version is the only line.
    EXPECT_EQ(list({6, 2, 255, 76}).lines.size(), 1u);
}

// A mode of 1 changes operand bytes and literal text alike: the letter that would print as 'A'
// becomes chr(65), and the length word 1,0 becomes chr(1),chr(0). Verb names stay as they are.
TEST(BlrPrinter, ChrModePrintsNumbersAsCharacterCalls) {
    const Listing listing = list({5, blr_leave, 65, 76}, 1);
    ASSERT_EQ(listing.lines.size(), 3u);
    EXPECT_EQ(listing.lines[1].second, "blr_leave, chr(65), ");
    const Listing text = list({5, blr_literal, blr_text, 1, 0, 'A', 76}, 1);
    ASSERT_EQ(text.lines.size(), 3u);
    EXPECT_EQ(text.lines[1].second, "blr_literal, blr_text, chr(1),chr(0), chr(65),");
}

TEST(BlrPrinter, NamesTheVerbsReadAsTheEngineReadsThem) {
    struct Case {
        std::vector<uint8_t> blr;
        std::vector<std::string> lines;  // the lines between the version and blr_eoc
    };
    // The expected lines pin the indentation as well as the names, since it shows which operand
    // belongs to which verb. In blr_execute_text_into the byte after the text decides what
    // follows: 0 is followed by a statement, 1 by none. The leading count gives the number of
    // targets, so 0 lists no variable.
    const Case cases[] = {
        {{5, blr_name_savepoint, 2, 'S', '1', 76}, {"blr_name_savepoint, 2, 'S','1',"}},
        {{5, blr_rollback_to_savepoint, 1, 'S', 76}, {"blr_rollback_to_savepoint, 1, 'S',"}},
        {{5, blr_post_with_argument, blr_null, blr_null, 76},
         {"blr_post_with_argument, ", "   blr_null, ", "   blr_null, "}},
        {{5, blr_execute_text_into, 1, 0, blr_null, 0, blr_begin, 255, blr_variable, 0, 0, 76},
         {"blr_execute_text_into, 1,0, ", "   blr_null, ", "   0, ", "   blr_begin, ", "      blr_end, ",
          "   blr_variable, 0,0, "}},
        {{5, blr_execute_text_into, 0, 0, blr_null, 1, 76}, {"blr_execute_text_into, 0,0, ", "   blr_null, ", "   1, "}},
        {{5, blr_execute_procedure_id, 7, 0, 0, 0, 0, 0, 76},
         {"blr_execute_procedure_id, 7,0, ", "   0,0, ", "   0,0, "}},
        {{5, blr_fetch, blr_rid, 1, 0, 0, blr_null, blr_begin, 255, 76},
         {"blr_fetch, ", "   blr_rid, 1,0, 0, ", "   blr_null, ", "   blr_begin, ", "      blr_end, "}},
        {{5, blr_abort, blr_exception_msg, 1, 'E', blr_null, 76}, {"blr_abort, blr_exception_msg, 1, 'E',", "   blr_null, "}},
        {{5, blr_error_handler, 1, 0, blr_default_code, blr_begin, 255, 76},
         {"blr_error_handler, 1,0, ", "   blr_default_code, ", "   blr_begin, ", "      blr_end, "}},
        {{5, blr_for, blr_stall, 1, blr_rid, 1, 0, 0, blr_rse_lock, 255, blr_begin, 255, 76},
         {"blr_for, ", "   blr_stall, ", "   1, ", "      blr_rid, 1,0, 0, ", "      blr_rse_lock, ", "      blr_end, ",
          "   blr_begin, ", "      blr_end, "}},
        {{5, blr_rse, 0, blr_sort, 1, blr_nulls_flag, blr_ascending, blr_null, 255, 76},
         {"blr_rse, 0, ", "   blr_sort, 1, ", "      blr_nulls_flag, ", "         blr_ascending, ",
          "            blr_null, ", "   blr_end, "}},
    };
    for (const Case& c : cases) {
        const Listing listing = list(c.blr);
        EXPECT_EQ(listing.result, 0) << c.lines[0];
        std::vector<std::string> middle;
        // Skips the version line and the last line. Writing i + 1 < size, not i < size - 1, keeps
        // an empty listing from wrapping to a huge bound.
        for (size_t i = 1; i + 1 < listing.lines.size(); ++i)
            middle.push_back(listing.lines[i].second);
        EXPECT_EQ(middle, c.lines);
    }
}

TEST(BlrPrinter, EveryTruncatedPrefixStopsWithAnError) {
    // The list holds pointers so that requests are not copied; another request joins the test by
    // adding its address.
    for (const auto* request : {&kStoreRequest}) {
        for (size_t length = 0; length < request->size(); ++length) {
            // The prefix is copied into a vector of exactly its own size, so a read past the cut
            // leaves the allocation instead of finding the rest of the request. The loop covers
            // length 0 and stops one byte short of the whole request, which would succeed.
            const std::vector<uint8_t> prefix(request->begin(), request->begin() + static_cast<long>(length));
            Lines lines;
            // Only the result is checked, because the number of lines listed before the cut
            // differs with the length.
            EXPECT_EQ(vtd__list_blr(prefix.data(), prefix.size(), collect, &lines, 0), -1) << length;
        }
    }
}

// The request is complete apart from its depth: 10000 nested operators, one operand and the end
// byte. The refusal must therefore come from a depth limit, which keeps a recursive lister from
// running out of stack.
TEST(BlrPrinter, DeepNestingIsRefused) {
    std::vector<uint8_t> blr = {5};
    for (int i = 0; i < 10000; ++i)
        blr.push_back(blr_not);
    blr.push_back(blr_null);
    blr.push_back(76);
    const Listing listing = list(blr);
    EXPECT_EQ(listing.result, -1);
    // Only part of the message is compared, so the test does not fix the depth at which the lister
    // stops.
    EXPECT_NE(listing.lines.back().second.find("nested too deeply"), std::string::npos);
}

}  // namespace
