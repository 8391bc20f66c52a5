// status_catalogue_test.cpp: the status code catalogue: unique names and
// codes, the code layout of every row, the rows whose texts and SQLCODEs
// are fixed, and that every text is a format the message formatter fills.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/errors/message_format.h"
#include "common/errors/status_catalogue.h"

using namespace Kolvane;

TEST(StatusCatalogue, NamesAndCodesAreUniqueAndLaidOut) {
    const auto rows = STATUS_catalogue();
    // The exact count makes adding or dropping a row a deliberate change here as well.
    ASSERT_EQ(rows.size(), 679u);
    std::set<std::string> names;
    std::set<QEL_LONG> codes;
    // Starting at 0 also requires the first code to be positive. Each row must then be greater
    // than the one before, which keeps the table in ascending order.
    QEL_LONG previous = 0;
    const int facility_order[] = {0, 3, 7, 8, 12, 18, 21};
    size_t facility_index = 0;
    for (const StatusCodeEntry& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second) << "duplicate name";
        EXPECT_TRUE(codes.insert(row.code).second) << "duplicate code";
        EXPECT_GT(row.code, previous) << "rows out of order";
        previous = row.code;
        // The index only moves forward, so the rows of a facility must stand together and in the
        // listed order. A facility 3 row after one of facility 12 would push the index to the end,
        // and that row and the ones after it would fail.
        while (facility_index < std::size(facility_order) && facility_order[facility_index] != row.facility)
            ++facility_index;
        EXPECT_LT(facility_index, std::size(facility_order)) << "facility " << row.facility;

        // The code is composed by hand here and by vtd__make_error_code below, so the table is
        // checked against both. Facility 12, number 3 gives 0x14000000 | 0x000C0000 | 3, which is
        // 0x140C0003.
        EXPECT_EQ(row.code, static_cast<QEL_LONG>(0x14000000u | (static_cast<unsigned>(row.facility) << 16) |
                                                  row.number));
        EXPECT_EQ(row.code, vtd__make_error_code(row.number, row.facility));
        if (row.facility == 0) {
            EXPECT_EQ(row.code, 335544320 + row.number);
        }
        // Both lookups are compared by address: they must return this very row of the table, not
        // an equal one.
        EXPECT_EQ(STATUS_find_code(row.code), &row);
        EXPECT_EQ(STATUS_find_name(row.name), &row);
        EXPECT_STREQ(STATUS_builtin_text(row.code), row.text);
        EXPECT_EQ(STATUS_builtin_sqlcode(row.code), row.sqlcode);
    }
    // Facility 0 runs 1 to 500 without 132 and 410.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.facility == 0; }), 498);
    // Number 132 is one of the two gaps, so its code is well formed but has no row, and the lookup
    // gives null.
    EXPECT_EQ(STATUS_find_code(vtd__make_error_code(132, 0)), nullptr);
    // Rows are named without the prefix of the enum constants: "deadlock" is found, "qel_deadlock"
    // is not.
    EXPECT_EQ(STATUS_find_name("qel_deadlock"), nullptr);
    EXPECT_EQ(STATUS_find_name("no_such_code"), nullptr);

    // The enum constants of the public header are the same codes.
    static_assert(qel_deadlock == 335544336);
    // These are checked when the test is compiled, so a constant that drifts from its code stops
    // the build. Here 335544320 + 116 gives 335544436.
    static_assert(qel_sqlerr == 335544436);
    static_assert(qel_kbup_page_size_toobig == (0x14000000 | 12 << 16 | 3));
    static_assert(qel_koanalyze_sysmemex == (0x14000000 | 21 << 16 | 31));
}

TEST(StatusCatalogue, FixedRowsHaveTheirTextsAndSqlcodes) {
    // The expected values are written out in full instead of being computed, so an error shared by
    // the table and the code that composes it still shows.
    struct Fixed {
        int number;
        const char* name;
        QEL_LONG code;
        int sqlcode;
        const char* text;
    };
    // Each code is 335544320 plus the number, as 16 gives 335544336 for deadlock. SQLCODEs are not
    // all negative: segstr_eof has 100 and segment 101.
    const Fixed fixed[] = {
        {1, "arith_except", 335544321, -802, "arithmetic exception, numeric overflow, or string truncation"},
        {3, "bad_db_format", 335544323, -922, "file %s is not a valid database"},
        {4, "bad_db_handle", 335544324, -904, "invalid database handle (no active connection)"},
        {13, "bug_check", 335544333, -902, "internal vtd software consistency check (%s)"},
        {15, "db_corrupt", 335544335, -902, "database file appears corrupt (%s)"},
        {16, "deadlock", 335544336, -913, "deadlock"},
        {24, "io_error", 335544344, -902, "I/O error for file %.0s\"%s\""},
        {25, "lock_conflict", 335544345, -901, "lock conflict on no wait transaction"},
        {29, "no_dup", 335544349, -803,
         "attempt to store duplicate value (visible to active transactions) in unique index \"%s\""},
        {46, "segment", 335544366, 101, "segment buffer length shorter than expected"},
        {47, "segstr_eof", 335544367, 100, "attempted retrieval of more segments than exist"},
        {53, "sys_request", 335544373, -902, "operating system directive %s failed"},
        {55, "unavailable", 335544375, -904, "unavailable database"},
        {61, "imp_exc", 335544381, -904, "Implementation limit exceeded"},
        {62, "random", 335544382, -901, "%s"},
        {112, "lockmanerr", 335544432, -902, "lock manager error"},
        {114, "keytoobig", 335544434, -664, "key size exceeds implementation restriction for index \"%s\""},
        {116, "sqlerr", 335544436, -902, "SQL error code = %ld"},
        {146, "foreign_key", 335544466, -530, "violation of FOREIGN KEY constraint \"%s\" on table \"%s\""},
        {190, "lock_timeout", 335544510, -901, "lock time-out on wait transaction"},
        {331, "ext_readonly_err", 335544651, -816,
         "Cannot insert because the file is readonly or is on a read only medium."},
        {345, "unique_key_violation", 335544665, -803,
         "violation of PRIMARY or UNIQUE KEY constraint \"%s\" on table \"%s\""},
        {414, "io_open_err", 335544734, -902, "Error while trying to open file"},
        {417, "io_write_err", 335544737, -902, "Error while trying to write to file"},
        {445, "read_only_database", 335544765, -817, "attempted update on read-only database"},
        {466, "ext_file_delete", 335544786, -901, "Cannot delete rows from external files."},
        {467, "ext_file_modify", 335544787, -901, "Cannot update rows in external files."},
    };
    for (const Fixed& f : fixed) {
        SCOPED_TRACE(f.name);
        const StatusCodeEntry* row = STATUS_find_name(f.name);
        // The row is dereferenced below, so a missing name has to end the test here.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->facility, 0);
        EXPECT_EQ(row->number, f.number);
        EXPECT_EQ(row->code, f.code);
        EXPECT_EQ(row->sqlcode, f.sqlcode);
        EXPECT_STREQ(row->text, f.text);
    }
    // Code 0 lies below every row of the catalogue, yet it has a text and SQLCODE 0. It is not
    // treated like an unknown code, which gives null and STATUS_NO_SQLCODE.
    EXPECT_STREQ(STATUS_builtin_text(0), "unassigned code");
    EXPECT_EQ(STATUS_builtin_sqlcode(0), 0);
}

TEST(StatusCatalogue, OtherFacilitiesNeverBorrowFacilityZeroRows) {
    // Same number, other facility: its own row or nothing.
    EXPECT_STRNE(STATUS_builtin_text(vtd__make_error_code(3, 12)), STATUS_builtin_text(qel_bad_db_format));
    // Facility 15 has no rows at all. Number 16 exists in facility 0 as deadlock, and neither its
    // text nor its SQLCODE may be given instead.
    EXPECT_EQ(STATUS_builtin_text(vtd__make_error_code(16, 15)), nullptr);
    EXPECT_EQ(STATUS_builtin_sqlcode(vtd__make_error_code(16, 15)), STATUS_NO_SQLCODE);
    // Here the facility has rows but the number does not, and the answer is null again.
    EXPECT_EQ(STATUS_builtin_text(vtd__make_error_code(600, 12)), nullptr);
    // A bare number is not a facility-0 code.
    EXPECT_EQ(STATUS_builtin_text(16), nullptr);
    EXPECT_EQ(STATUS_builtin_sqlcode(16), STATUS_NO_SQLCODE);
    // Class bits make another code.
    EXPECT_EQ(STATUS_builtin_text(static_cast<QEL_LONG>(0x40000000u | qel_deadlock)), nullptr);
}

namespace {

// Placeholders as the message formatter fills them:
// %[-][width][.precision][h|l|ll](s|d|i|u|x|X|c), and "%%".  Returns the
// number of placeholders, or -1 at the first "%" that is not one.
int count_placeholders(const char* text) {
    int count = 0;
    for (const char* p = text; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        // On "%%" the pointer rests on the second sign, and the loop's own step passes it. The
        // pair takes no argument and is not counted.
        if (*p == '%')
            continue;
        while (*p == '-')
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        // Digits after the point are optional. "%.0s" counts as a placeholder although it shows
        // nothing, because it still uses up an argument.
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        // A doubled letter is passed over as one modifier, so "%lld" moves two characters and
        // "%ld" one. Reading p[1] stays inside the string, since *p is not the terminator.
        if (*p == 'h' || *p == 'l')
            p += p[1] == *p ? 2 : 1;
        // The test for the terminator has to come first: strchr also finds the terminator of its
        // own list, so a text that ends in a bare "%" would otherwise be counted.
        if (!*p || !std::strchr("sdiuxXc", *p))
            return -1;
        ++count;
    }
    return count;
}

}  // namespace

TEST(StatusCatalogue, EveryTextIsAFormatTheFormatterFills) {
    // Every row gets the same five arguments, texts and numbers in turn, however many it uses.
    // Those beyond its last placeholder are ignored.
    const QEL_MSG_ARG args[QEL_MSG_ARGS] = {MSG_text("one"), MSG_number(2), MSG_text("three"), MSG_number(4),
                                            MSG_text("five")};
    for (const StatusCodeEntry& row : STATUS_catalogue()) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.text, nullptr);
        EXPECT_GT(std::strlen(row.text), 0u);
        const int placeholders = count_placeholders(row.text);
        EXPECT_GE(placeholders, 0) << row.text;
        // A row with more placeholders than QEL_MSG_ARGS could not be filled, as an argument array
        // has no more places.
        EXPECT_LE(placeholders, QEL_MSG_ARGS) << row.text;
        char buffer[512];
        const size_t length = MSG_format_text(buffer, sizeof buffer, row.text, args);
        EXPECT_LT(length, sizeof buffer);
        if (placeholders == 0) {
            // A text without placeholders must come out as it went in. This also keeps "%%" out of
            // such rows, because the formatter would turn it into one sign.
            EXPECT_STREQ(buffer, row.text);
        }
    }
}
