// define_indices_test.cpp: the index verb: the rows it stores, the key
// length rule at its limit, and the key columns it refuses.
#include "engine/entry/ddl/define_indices.h"

#include <algorithm>

#include "common/memory/scope_guard.h"
#include "engine/storage/changes/system_rows.h"
#include "tests/engine/entry/ddl/keys_fixture.h"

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
};

TEST(IndexKeyLength, FurtherSegmentsAreRoundedAndWidened) {
    EXPECT_EQ(DYN_index_key_length(std::vector<size_t>{8, 8}), 18u);
    EXPECT_EQ(DYN_index_key_length(std::vector<size_t>{250}), 250u);
    // 3, then 5 rounded to 8 and widened to 10, then 8 widened to 10.
    EXPECT_EQ(DYN_index_key_length(std::vector<size_t>{3, 5, 8}), 23u);
    EXPECT_EQ(DYN_index_key_length(std::vector<size_t>{}), 0u);
}

TEST_F(DefineIndexTest, KeyLengthAtItsLimit) {
    struct Case {
        std::vector<Column> columns;
        bool accepted;
    };
    const Case cases[] = {
        {{text("C", 250)}, true},  // 252 after rounding
        {{text("C", 252)}, true},
        {{text("C", 253)}, false},                 // 256
        {{text("C", 253, 37)}, false},             // VARCHAR likewise
        {{integer("A"), integer("B")}, true},      // 8 + 10
        {{text("C", 200), text("D", 40)}, true},   // 200 + 50, 252 after rounding
        {{text("C", 200), text("D", 41)}, false},  // 200 + 55, 256 after rounding
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string relation = "T" + std::to_string(n++);
        table(relation, c.columns);
        std::vector<std::string> names;
        for (const Column& column : c.columns)
            names.push_back(column.name);
        const QEL_STATUS code = ddl(index("I_" + relation, relation, names).end());
        if (c.accepted) {
            EXPECT_EQ(code, 0) << relation << ": " << status_text();
        } else {
            EXPECT_EQ(code, qel_no_meta_update) << relation;
            const std::string name = "I_" + relation;
            EXPECT_TRUE(ddl_failed_with(118, {MSG_text(name.c_str())})) << relation << ": " << status_text();
            EXPECT_EQ(select("RDB$INDEX_SEGMENTS", {"RDB$FIELD_NAME"}, "RDB$INDEX_NAME", name), Rows{});
        }
    }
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
