// ddl_format_test.cpp: the DYN string as the executor reads it: the version
// byte, verbs without a row, names, numbers and values at and past their
// bounds, nesting, and every prefix of a valid string.
#include "engine/entry/ddl/dyn_reader.h"

#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {
namespace {

class DdlFormatTest : public DdlTest {
protected:
    // GRANT SELECT ON RDB$ROLES TO grantee: a verb every test database has.
    static Dyn& grant_to(Dyn& dyn, std::string_view grantee) {
        return dyn.verb(vtd__dyn_grant, "S")
            .verb(vtd__dyn_rel_name, "RDB$ROLES")
            .verb(vtd__dyn_grant_user, grantee)
            .end();
    }
    static Dyn grant_dyn(std::string_view grantee) {
        Dyn dyn;
        grant_to(dyn, grantee).end();
        return dyn;
    }
    int32_t grants_to(std::string_view grantee) {
        return static_cast<int32_t>(select("RDB$USER_PRIVILEGES", {"RDB$USER"}, "RDB$USER", grantee).size());
    }

    // Reads the value at the start of bytes with read -> 0 or the failure's
    // DDL message (its primary code no_meta_update).
    template <typename Read>
    QEL_STATUS read_value(const std::vector<uint8_t>& bytes, Read read) {
        DynCursor cursor{bytes.data(), bytes.data() + bytes.size()};
        return error_of([&] { read(cursor); });
    }
};

TEST_F(DdlFormatTest, AWrongVersionIsRefusedBeforeTheLock) {
    std::vector<uint8_t> dyn = Dyn().begin().end().bytes();
    dyn[0] = 2;
    // The lock is held: a string that took it first would never return.
    std::lock_guard<std::mutex> held(db()->ddl_mutex);
    EXPECT_EQ(ddl_in(harness_.start(), dyn), qel_wrodynver);
    EXPECT_EQ(ddl_in(harness_.start(), std::vector<uint8_t>{}), qel_wrodynver);
}

// Each string fails with its DDL message and leaves nothing of its earlier
// verbs.
TEST_F(DdlFormatTest, RefusedStringsLeaveNothing) {
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;  // after a grant to U, inside the list
        uint16_t message;
    };
    auto after_grant = [](const Dyn& rest) { return std::vector<uint8_t>(rest.body().begin() + 1, rest.body().end()); };
    const Case cases[] = {
        {"verb 4 (if)", {vtd__dyn_if, vtd__dyn_end}, 2},
        {"verb 18 (delete database)", {vtd__dyn_delete_database, vtd__dyn_end}, 2},
        {"a code without meaning", {41, vtd__dyn_end}, 2},
        {"a clause grant does not read",
         after_grant(
             Dyn().verb(vtd__dyn_grant, "S").verb(vtd__dyn_rel_name, "T").number(vtd__dyn_fld_type, 8).end().end()),
         2},
        {"a name of 32 bytes", after_grant(grant_dyn(std::string(32, 'N'))), 159},
        {"privilege letters of 16 bytes", after_grant(Dyn().verb(vtd__dyn_grant, std::string(16, 'S')).end().end()),
         159},
        {"a number of 5 bytes",
         after_grant(Dyn()
                         .verb(vtd__dyn_grant, "S")
                         .verb(vtd__dyn_rel_name, "RDB$ROLES")
                         .number(vtd__dyn_grant_options, 1, 5)
                         .end()
                         .end()),
         2},
        {"a value longer than the string", {vtd__dyn_grant, 200, 0, 'S'}, 2},
        {"a length cut in half", {vtd__dyn_grant, 1}, 2},
        {"the list never ends", {}, 2},
    };
    for (const Case& c : cases) {
        Dyn dyn;
        grant_to(dyn.begin(), "U");
        std::vector<uint8_t> bytes = dyn.body();
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(ddl(bytes), qel_no_meta_update) << c.what;
        EXPECT_TRUE(ddl_failed_with(c.message)) << c.what << ": " << status_text();
        EXPECT_EQ(grants_to("U"), 0) << c.what;
    }
}

TEST_F(DdlFormatTest, NamesHoldThirtyOneBytes) {
    const std::string longest(31, 'N');
    Dyn dyn;
    ASSERT_EQ(ddl(grant_to(dyn.begin(), longest).end()), 0) << status_text();
    EXPECT_EQ(grants_to(longest), 1);
}

TEST_F(DdlFormatTest, NumbersAreUnsignedLittleEndianOfAtMostFourBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t value;
        QEL_STATUS code;
    };
    const Case cases[] = {
        {{0, 0}, 0, 0},
        {{2, 0, 0xFF, 0xFF}, 65535, 0},
        {{1, 0, 0x80}, 128, 0},
        {{4, 0, 0x78, 0x56, 0x34, 0x12}, 0x12345678, 0},
        {{4, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 0},
        {{5, 0, 1, 0, 0, 0, 0}, 0, qel_no_meta_update},
        {{2, 0, 1}, 0, qel_no_meta_update},
        {{2}, 0, qel_no_meta_update},
        {{}, 0, qel_no_meta_update},
    };
    for (const Case& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(read_value(c.bytes, [&](DynCursor& cursor) { value = DYN_read_number(cursor); }), c.code)
            << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(value, c.value) << ::testing::PrintToString(c.bytes);
        if (c.code) {
            EXPECT_TRUE(ddl_failed_with(2)) << status_text();
        }
    }
}

TEST_F(DdlFormatTest, StringsAreCheckedOrCutToTheirBuffer) {
    char buffer[8];
    const std::vector<uint8_t> eight = {8, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'X'};
    // Unchecked: cut to 7 bytes, the rest skipped.
    DynCursor cursor{eight.data(), eight.data() + eight.size()};
    EXPECT_EQ(DYN_read_name(cursor, buffer, sizeof buffer, false), 8);
    EXPECT_STREQ(buffer, "ABCDEFG");
    EXPECT_EQ(DYN_read_byte(cursor), 'X');
    // Checked: refused.
    EXPECT_EQ(read_value(eight, [&](DynCursor& c) { DYN_read_name(c, buffer, sizeof buffer, true); }),
              qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(159)) << status_text();
    // A value of length 0 stores no blob: the field stays null.
    const std::vector<uint8_t> empty = {0, 0};
    BlobId id;
    id.number = 7;
    EXPECT_EQ(read_value(empty, [&](DynCursor& c) { DYN_store_blr_blob(context(), harness_.start(), c, &id); }), 0);
    EXPECT_TRUE(id.null());
}

TEST_F(DdlFormatTest, NestingStopsAtSixtyFourVerbs) {
    for (const int depth : {64, 65}) {
        Dyn dyn;
        for (int i = 0; i < depth; ++i)
            dyn.begin();
        grant_to(dyn, "DEEP" + std::to_string(depth));
        for (int i = 0; i < depth; ++i)
            dyn.end();
        const QEL_STATUS code = ddl(dyn);
        if (depth == 64) {
            EXPECT_EQ(code, 0) << status_text();
        } else {
            EXPECT_EQ(code, qel_no_meta_update);
            EXPECT_TRUE(ddl_failed_with(2)) << status_text();
        }
        EXPECT_EQ(grants_to("DEEP" + std::to_string(depth)), depth == 64 ? 1 : 0);
    }
}

// The end byte is never read: the string without it runs; every shorter
// prefix fails with a DDL error (no crash, no read past it) and stores
// nothing.
TEST_F(DdlFormatTest, EveryPrefixOfAValidStringFailsCleanly) {
    Dyn dyn;
    dyn.begin();
    grant_to(dyn, "P1");
    dyn.verb(vtd__dyn_grant, "SI")
        .verb(vtd__dyn_rel_name, "RDB$ROLES")
        .verb(vtd__dyn_grant_user, "P2")
        .number(vtd__dyn_grant_options, 1)
        .end();
    dyn.end();
    const std::vector<uint8_t>& body = dyn.body();
    for (size_t length = 0; length < body.size(); ++length) {
        // A copy of exactly length bytes, so that a read past it is caught.
        const std::vector<uint8_t> prefix(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
        const QEL_STATUS code = ddl(prefix);
        EXPECT_EQ(code, length == 0 ? qel_wrodynver : qel_no_meta_update) << length;
        if (length) {
            EXPECT_TRUE(ddl_failed_with(2)) << length << ": " << status_text();
        }
    }
    EXPECT_EQ(grants_to("P1") + grants_to("P2"), 0);
    ASSERT_EQ(ddl(body), 0) << status_text();
    EXPECT_EQ(grants_to("P1") + grants_to("P2"), 3);
}

}  // namespace
}  // namespace Kolvane::test
