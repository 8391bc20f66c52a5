// define_indices_test.cpp: the index verb: the rows it stores, the key
// length rule at its limit, and the key columns it refuses.
#include "engine/entry/ddl/define_indices.h"

#include <algorithm>

#include "common/memory/scope_guard.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/storage/changes/system_rows.h"
#include "engine/storage/transactions/transaction.h"
#include "tests/engine/entry/ddl/keys_fixture.h"
#include "tests/engine/requests/executor/blr_bytes.h"

namespace Kolvane::test {
namespace {

class DefineIndexTest : public KeysTest {
protected:
    static Dyn index(std::string_view name, std::string_view relation, const std::vector<std::string>& columns) {
        Dyn dyn;
        dyn.verb(vtd__dyn_def_idx, name).verb(vtd__dyn_rel_name, relation);
        for (const std::string& column : columns)
            dyn.verb(vtd__dyn_fld_name, column);
        return dyn;
    }

    // Stores {NAME = name} into relation in a transaction of its own,
    // committed on success, rolled back otherwise -> 0 or the primary code.
    QEL_STATUS store_name(std::string_view relation, std::string_view name) {
        const Bytes blr = Bytes{blr_version5, blr_begin, blr_store, blr_relation} + name_bytes(relation) +
                          Bytes{0, blr_begin, blr_assignment} + text_literal(name) + Bytes{blr_field, 0} +
                          name_bytes("NAME") + Bytes{blr_end, blr_end, blr_eoc};
        KEX_REQ* request = CMP_compile2(context(), blr.data(), blr.size(), false);
        auto free_request = make_scope_guard([&] { CMP_free_request(context(), request); });
        TransactionRecord* transaction = harness_.start();
        const QEL_STATUS code = error_of([&] {
            EXE_start(context(), request, transaction);
            TRN_commit(context(), transaction, false);
        });
        if (code) {
            std::vector<QEL_STATUS> failure(status(), status() + 8);
            EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
            std::copy(failure.begin(), failure.end(), status());
        }
        return code;
    }
};

TEST(IndexKeyLength, FurtherSegmentsAreRoundedAndWidened) {
    EXPECT_EQ(DYN_index_key_length(std::vector<size_t>{8, 8}), 18u);
    EXPECT_EQ(DYN_index_key_length(std::vector<size_t>{250}), 250u);
    // 3, then 5 rounded to 8 and widened to 10, then 8 widened to 10.
    EXPECT_EQ(DYN_index_key_length(std::vector<size_t>{3, 5, 8}), 23u);
    EXPECT_EQ(DYN_index_key_length(std::vector<size_t>{}), 0u);
}

// The verb's rule counts text as its length; the commit's build counts a
// blank-padded text with its end mark and every further segment widened by
// its group markers, and refuses a bound of 256 or more.
TEST_F(DefineIndexTest, KeyLengthAtItsLimit) {
    enum class Outcome { built, refused_by_verb, refused_at_commit };
    struct Case {
        std::vector<Column> columns;
        Outcome outcome;
    };
    const Case cases[] = {
        {{text("C", 250)}, Outcome::built},                             // 252 after rounding
        {{text("C", 252)}, Outcome::built},                             // 253 with the end mark
        {{text("C", 253)}, Outcome::refused_by_verb},                   // 256
        {{text("C", 253, 37)}, Outcome::refused_by_verb},               // VARCHAR likewise
        {{integer("A"), integer("B")}, Outcome::built},                 // 8 + 10
        {{text("C", 200), text("D", 40)}, Outcome::refused_at_commit},  // 200 + 50; built: 255 + 55
        {{text("C", 200), text("D", 41)}, Outcome::refused_by_verb},    // 200 + 55, 256 after rounding
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string relation = "T" + std::to_string(n++);
        SCOPED_TRACE(relation);
        table(relation, c.columns);
        std::vector<std::string> names;
        for (const Column& column : c.columns)
            names.push_back(column.name);
        const std::string name = "I_" + relation;
        TransactionRecord* transaction = harness_.start();
        const QEL_STATUS code = ddl_in(transaction, index(name, relation, names).end());
        if (c.outcome == Outcome::refused_by_verb) {
            EXPECT_EQ(code, qel_no_meta_update);
            EXPECT_TRUE(ddl_failed_with(118, {MSG_text(name.c_str())})) << status_text();
        } else {
            ASSERT_EQ(code, 0) << status_text();
            const QEL_STATUS committed = error_of([&] { TRN_commit(context(), transaction, false); });
            if (c.outcome == Outcome::built) {
                EXPECT_EQ(committed, 0) << status_text();
                EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_ID"}, "RDB$INDEX_NAME", name), (Rows{{"1"}}));
                continue;
            }
            EXPECT_EQ(committed, qel_no_meta_update);
            EXPECT_EQ(status()[3], qel_keytoobig) << status_text();
        }
        EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0) << status_text();
        EXPECT_EQ(select("RDB$INDEX_SEGMENTS", {"RDB$FIELD_NAME"}, "RDB$INDEX_NAME", name), Rows{});
    }
}

// A unique index on VARCHAR(128), as the users table of a security
// database has, is built over the rows stored before it and keeps them
// unique; a text whose escaped key passes the longest stored key is
// refused as too long (naming the index) at store and at build, and
// nothing of it is stored.
TEST_F(DefineIndexTest, LongTextKeysAreBuiltAndOverLongOnesRefused) {
    const std::string long_name(128, 'n');
    const std::string escaping(128, '\x1E');  // 2 key bytes each: 257 with the end mark
    table("U", {text("NAME", 128, 37)});
    ASSERT_EQ(store_name("U", "alice"), 0) << status_text();
    ASSERT_EQ(store_name("U", long_name), 0) << status_text();
    ASSERT_EQ(ddl(index("I_U", "U", {"NAME"}).number(vtd__dyn_idx_unique, 1).end()), 0) << status_text();
    EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_ID"}, "RDB$INDEX_NAME", "I_U"), (Rows{{"1"}}));
    for (const std::string& name : {std::string("alice"), long_name})
        EXPECT_EQ(store_name("U", name), qel_no_dup) << name.size();
    EXPECT_EQ(store_name("U", "bob"), 0) << status_text();
    EXPECT_EQ(store_name("U", escaping), qel_imp_exc);
    EXPECT_EQ(status()[3], qel_keytoobig) << status_text();
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[5]), "I_U");
    EXPECT_EQ(count("U"), 3);

    // The same text already stored makes the build fail; the transaction
    // stays active and rolls back, leaving no index.
    table("W", {text("NAME", 128, 37)});
    ASSERT_EQ(store_name("W", escaping), 0) << status_text();
    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(ddl_in(transaction, index("I_W", "W", {"NAME"}).end()), 0) << status_text();
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), qel_imp_exc);
    EXPECT_EQ(status()[3], qel_keytoobig) << status_text();
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[5]), "I_W");
    EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0) << status_text();
    EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_NAME"}, "RDB$RELATION_NAME", "W"), Rows{});
}

TEST_F(DefineIndexTest, RefusedKeysLeaveNoRows) {
    Column blob = text("BL", 8, 261);
    Column array = integer("AR");
    array.array = true;
    Column computed = integer("CO");
    computed.computed = true;
    table("T", {integer("A"), blob, array, computed});
    table("V", {integer("A")}, true);
    struct Case {
        Dyn dyn;
        uint16_t message;
        bool named;  // the message names the index
    };
    const Case cases[] = {
        {index("I", "T", {"A", "BL"}).end(), 116, true},
        {index("I", "T", {"AR"}).end(), 117, true},
        {index("I", "T", {"CO"}).end(), 179, true},
        {index("I", "T", {}).end(), 119, true},
        {index("I", "T", {"A", "NOPE"}).end(), 120, true},
        {index("I", "NOTABLE", {"A"}).end(), 120, true},
        {index("I", "V", {"A"}).end(), 181, false},
        {Dyn().verb(vtd__dyn_def_idx, "I").verb(vtd__dyn_fld_name, "A").end(), 14, false},
        {index("I", "T", {"A"}).number(vtd__dyn_trg_type, 1).end(), 2, false},
        {index("I", "T", {"A"}).verb(vtd__dyn_idx_foreign_key, "  ").end(), 212, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ddl(c.dyn), qel_no_meta_update) << c.message;
        if (c.named)
            EXPECT_TRUE(ddl_failed_with(c.message, {MSG_text("I")})) << c.message << ": " << status_text();
        else
            EXPECT_TRUE(ddl_failed_with(c.message)) << c.message << ": " << status_text();
        EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_NAME"}, "RDB$INDEX_NAME", "I"), Rows{}) << c.message;
    }
}

TEST_F(DefineIndexTest, AnUnknownCollationFailsTheSegmentWithItsCause) {
    // A collation that no character set library knows: its key length
    // cannot be found, which fails the segment with the cause after it.
    Column collated = text("C", 20);
    collated.collation = 77;
    {
        // The table dates from when a library knew the collation: its rows
        // are stored without the commit's format work, which refuses an
        // unknown text type now.
        const SystemRowServices saved = SYSROW_installed();
        SystemRowServices quiet = saved;
        quiet.post_work = nullptr;
        SYSROW_install(&quiet);
        ScopeGuard restore([&] { SYSROW_install(&saved); });
        table("T", {collated});
    }
    EXPECT_EQ(ddl(index("I", "T", {"C"}).end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(15)) << status_text();
    const std::vector<QEL_STATUS> codes = status_codes();
    EXPECT_NE(std::find(codes.begin() + 2, codes.end(), qel_text_subtype), codes.end()) << status_text();
    EXPECT_EQ(select("RDB$INDICES", {"RDB$INDEX_NAME"}, "RDB$INDEX_NAME", "I"), Rows{});
}

TEST_F(DefineIndexTest, StoresTheIndexAndItsSegmentsInKeyOrder) {
    table("T", {integer("A"), integer("B")});
    const Dyn dyn = index("", "T", {"B", "A"})
                        .number(vtd__dyn_idx_unique, 1)
                        .number(vtd__dyn_idx_inactive, 0)
                        .number(vtd__dyn_idx_type, 1)
                        .end();
    ASSERT_EQ(ddl(dyn), 0) << status_text();
    const Rows indices = select("RDB$INDICES",
                                {"RDB$INDEX_NAME", "RDB$SEGMENT_COUNT", "RDB$UNIQUE_FLAG", "RDB$INDEX_INACTIVE",
                                 "RDB$INDEX_TYPE", "RDB$FOREIGN_KEY", "RDB$EXPRESSION_BLR"},
                                "RDB$RELATION_NAME", "T");
    ASSERT_EQ(indices.size(), 1u);
    const std::string name = indices[0][0];
    // An unnamed plain index is "RDB$" and a number.
    EXPECT_EQ(name.rfind("RDB$", 0), 0u) << name;
    EXPECT_NE(name.find_first_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(indices[0], (std::vector<std::string>{name, "2", "1", "0", "1", kNull, kNull}));
    EXPECT_EQ(select("RDB$INDEX_SEGMENTS", {"RDB$FIELD_NAME", "RDB$FIELD_POSITION"}, "RDB$INDEX_NAME", name),
              (Rows{{"B", "0"}, {"A", "1"}}));
}

}  // namespace
}  // namespace Kolvane::test
