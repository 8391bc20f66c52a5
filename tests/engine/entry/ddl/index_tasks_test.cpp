// index_tasks_test.cpp: indices built, rebuilt, refreshed and dropped at
// commit from their catalogue rows, the refusals of rows that describe no
// buildable index, and the key type of a segment.
#include "engine/entry/ddl/index_tasks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/data/values/data_types.h"
#include "engine/entry/ddl/ddl_requests.h"
#include "engine/requests/catalogue/foreign_key_partners.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/storage/index/index_root.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace Kolvane::test {
namespace {

constexpr uint16_t kItems = 140;

class IndexTaskTest : public CatalogueTest {
protected:
    IndexTaskTest() {
        META_install_key_partners();
        DPG_create_relation_pages(context(), system("RDB$INDEX_SEGMENTS"));
        domain("INT_D", {{"RDB$FIELD_TYPE", 8}, {"RDB$FIELD_LENGTH", 4}});
        domain("BLOB_D", {{"RDB$FIELD_TYPE", 261}, {"RDB$FIELD_LENGTH", 8}});
        domain("ARRAY_D", {{"RDB$FIELD_TYPE", 8}, {"RDB$FIELD_LENGTH", 4}, {"RDB$DIMENSIONS", 1}});
        items = define_relation({.name = "ITEMS",
                                 .id = kItems,
                                 .fields = {"ID", "QTY", "NOTES", "SERIES"},
                                 .domains = {"INT_D", "INT_D", "BLOB_D", "ARRAY_D"}});
        // Six rows whose QTY takes three values.
        KEX_REQ* store = compile(Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_long, 0,
                                       blr_receive, 0, blr_store, blr_relation} +
                                 name_of("ITEMS") + Bytes{0, blr_begin} +
                                 assignment(parameter_of(0, 0), field_of(0, "ID")) +
                                 assignment(parameter_of(0, 1), field_of(0, "QTY")) + Bytes{blr_end, blr_end, blr_eoc});
        TransactionRecord* writer = begin();
        for (int32_t id = 1; id <= 6; ++id)
            run_with(store, writer, {id, id % 3});
        commit(writer);
    }
    ~IndexTaskTest() override { META_uninstall_key_partners(); }

    void domain(const std::string& name, std::map<std::string, Column> columns) {
        columns["RDB$FIELD_NAME"] = name;
        columns["RDB$SYSTEM_FLAG"] = 0;
        store_row("RDB$FIELDS", columns);
    }

    // Commits transaction -> 0, or the failure's code with the transaction
    // rolled back (the failed commit leaves it active).
    QEL_STATUS commit_or_roll_back(TransactionRecord* transaction) {
        const QEL_STATUS code = error_of([&] { commit(transaction); });
        if (code) {
            std::vector<QEL_STATUS> failure(status(), status() + 8);
            EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
            std::copy(failure.begin(), failure.end(), status());
        }
        return code;
    }

    // Stores an index row of ITEMS (with extra columns) and a segment row
    // per column, in one transaction -> the commit's code.
    QEL_STATUS define_index(const std::string& name, const std::vector<std::string>& columns,
                            std::map<std::string, Column> extra = {}) {
        TransactionRecord* writer = begin();
        extra["RDB$INDEX_NAME"] = name;
        extra.emplace("RDB$RELATION_NAME", std::string("ITEMS"));
        extra.emplace("RDB$SEGMENT_COUNT", static_cast<int32_t>(columns.size()));
        extra.emplace("RDB$UNIQUE_FLAG", 0);
        extra.emplace("RDB$INDEX_INACTIVE", 0);
        store_row_in(writer, "RDB$INDICES", extra);
        for (size_t i = 0; i < columns.size(); ++i)
            store_row_in(writer, "RDB$INDEX_SEGMENTS",
                         {{"RDB$INDEX_NAME", name},
                          {"RDB$FIELD_NAME", columns[i]},
                          {"RDB$FIELD_POSITION", static_cast<int32_t>(i)}});
        return commit_or_roll_back(writer);
    }

    // Sets one number column of the index row (modify) or erases the row
    // (field empty), in a transaction of its own -> the commit's code.
    QEL_STATUS change_index(const std::string& name, const char* field = nullptr, int32_t value = 0) {
        static const DdlRequest erase(
            {{"RDB$INDICES"}, {{0, "RDB$INDEX_NAME"}}, {}, {{0, "RDB$INDEX_NAME"}}, {}, true, {{0, "RDB$INDEX_NAME"}}});
        const DdlRequest modify({{"RDB$INDICES"},
                                 {{0, "RDB$INDEX_NAME"}},
                                 {},
                                 {{0, "RDB$INDEX_NAME"}},
                                 {},
                                 true,
                                 {{0, field ? field : "RDB$INDEX_NAME"}}});
        TransactionRecord* writer = begin();
        {
            DdlQuery query(context(), writer, field ? modify : erase);
            query.set_text(0, name);
            while (query.next()) {
                if (field) {
                    const CatalogueValue values[] = {value};
                    META_answer_row_values(query, values);
                } else {
                    META_answer_row(query, RowAnswer::erase);
                }
            }
        }
        return commit_or_roll_back(writer);
    }

    // RDB$INDEX_ID and RDB$STATISTICS (as the catalogue requests read it,
    // a whole number) of the committed row: "missing" without a row, ""
    // for null.
    std::pair<std::string, double> index_row(const std::string& name) {
        static const DdlRequest read(
            {{"RDB$INDICES"}, {{0, "RDB$INDEX_NAME"}}, {}, {{0, "RDB$INDEX_ID"}, {0, "RDB$STATISTICS"}}});
        TransactionRecord* reader = begin();
        std::pair<std::string, double> row{"missing", -2};
        {
            DdlQuery query(context(), reader, read);
            query.set_text(0, name);
            while (query.next())
                row = {query.null(0) ? "" : std::to_string(query.number(0)), query.number(1)};
        }
        commit(reader);
        return row;
    }

    bool tree_in_slot(uint16_t slot, IndexDescription* description) {
        return BTX_lookup_description(context(), items, slot, description) == IndexLookup::found;
    }

    RelationBlock* items = nullptr;
};

TEST_F(IndexTaskTest, BuiltAtCommitWithItsIdAndStatistics) {
    ASSERT_EQ(define_index("BY_QTY", {"QTY"}), 0) << status()[1];
    EXPECT_EQ(index_row("BY_QTY").first, "1");
    IndexDescription description;
    ASSERT_TRUE(tree_in_slot(0, &description));
    EXPECT_EQ(description.segment_count, 1);
    EXPECT_EQ(description.segments[0].field_id, 1);
    EXPECT_EQ(description.segments[0].key_type, KT_NUMERIC);
    EXPECT_EQ(description.flags & IDXF_UNIQUE, 0);
    EXPECT_NEAR(description.selectivity, 1.0 / 3, 1e-6);

    // A second index takes the next slot; the first is not built again.
    ASSERT_EQ(define_index("BY_ID_QTY", {"ID", "QTY"}, {{"RDB$UNIQUE_FLAG", 1}, {"RDB$INDEX_TYPE", 1}}), 0);
    EXPECT_EQ(index_row("BY_ID_QTY").first, "2");
    ASSERT_TRUE(tree_in_slot(1, &description));
    EXPECT_EQ(description.segment_count, 2);
    EXPECT_EQ(description.flags & (IDXF_UNIQUE | IDXF_DESCENDING), IDXF_UNIQUE | IDXF_DESCENDING);
    EXPECT_EQ(index_row("BY_QTY").first, "1");
}

TEST_F(IndexTaskTest, AFailedBuildLeavesNoTreeAndTheTransactionActive) {
    // QTY repeats: a unique index on it fails at commit.
    TransactionRecord* writer = begin();
    store_row_in(writer, "RDB$INDICES",
                 {{"RDB$INDEX_NAME", std::string("UQ_QTY")},
                  {"RDB$RELATION_NAME", std::string("ITEMS")},
                  {"RDB$SEGMENT_COUNT", 1},
                  {"RDB$UNIQUE_FLAG", 1}});
    store_row_in(
        writer, "RDB$INDEX_SEGMENTS",
        {{"RDB$INDEX_NAME", std::string("UQ_QTY")}, {"RDB$FIELD_NAME", std::string("QTY")}, {"RDB$FIELD_POSITION", 0}});
    // The failed commit leaves the transaction active: it rolls back.
    EXPECT_EQ(commit_or_roll_back(writer), qel_no_dup);
    IndexDescription description;
    EXPECT_FALSE(tree_in_slot(0, &description));
    // The slot is free for the next index.
    ASSERT_EQ(define_index("BY_QTY", {"QTY"}), 0);
    EXPECT_EQ(index_row("BY_QTY").first, "1");
    EXPECT_EQ(index_row("UQ_QTY").first, "missing");
}

TEST_F(IndexTaskTest, InactiveDropsTheTreeAndActiveBuildsItAgain) {
    ASSERT_EQ(define_index("BY_QTY", {"QTY"}), 0);
    IndexDescription description;
    ASSERT_TRUE(tree_in_slot(0, &description));

    ASSERT_EQ(change_index("BY_QTY", "RDB$INDEX_INACTIVE", 1), 0) << status()[1];
    EXPECT_FALSE(tree_in_slot(0, &description));
    EXPECT_EQ(index_row("BY_QTY").first, "");

    ASSERT_EQ(change_index("BY_QTY", "RDB$INDEX_INACTIVE", 0), 0) << status()[1];
    EXPECT_TRUE(tree_in_slot(0, &description));
    EXPECT_EQ(index_row("BY_QTY").first, "1");
}

TEST_F(IndexTaskTest, NegativeStatisticsRefreshOnlyTheStatistics) {
    ASSERT_EQ(define_index("BY_QTY", {"QTY"}), 0);
    IndexDescription before;
    ASSERT_TRUE(tree_in_slot(0, &before));
    ASSERT_EQ(change_index("BY_QTY", "RDB$STATISTICS", -1), 0) << status()[1];
    const auto [id, statistics] = index_row("BY_QTY");
    EXPECT_EQ(id, "1");
    // Refreshed from -1: the catalogue reads the new selectivity of 1/3 as 0.
    EXPECT_EQ(statistics, 0);
    IndexDescription after;
    ASSERT_TRUE(tree_in_slot(0, &after));
    // The same tree: a rebuild would have loaded a new root.
    EXPECT_EQ(after.root, before.root);
}

TEST_F(IndexTaskTest, DroppingTheRowFreesTheTreeUnlessTheIndexIsInUse) {
    ASSERT_EQ(define_index("BY_QTY", {"QTY"}), 0);
    IndexExistenceLock* lock = CMP_index_existence_lock(context(), items, 0);
    ASSERT_NE(lock, nullptr);
    CMP_hold_index(context(), lock);
    EXPECT_EQ(change_index("BY_QTY"), qel_no_meta_update);
    EXPECT_EQ(status()[3], qel_obj_in_use);
    IndexDescription description;
    EXPECT_TRUE(tree_in_slot(0, &description));
    CMP_release_index(context(), lock);

    ASSERT_EQ(change_index("BY_QTY"), 0) << status()[1];
    EXPECT_FALSE(tree_in_slot(0, &description));
    EXPECT_EQ(lock->use_count, 0);
}

TEST_F(IndexTaskTest, RowsThatDescribeNoBuildableIndexAreRefused) {
    // A table without its id, and a view: neither has room for a tree.
    store_row("RDB$RELATIONS", {{"RDB$RELATION_NAME", std::string("NO_ID")}});
    store_row("RDB$RELATION_FIELDS", {{"RDB$FIELD_NAME", std::string("ID")},
                                      {"RDB$RELATION_NAME", std::string("NO_ID")},
                                      {"RDB$FIELD_SOURCE", std::string("INT_D")},
                                      {"RDB$FIELD_ID", 0}});
    define_view({.name = "ITEMS_VIEW",
                 .id = kItems + 1,
                 .blr = Bytes{blr_rse, 1, blr_relation} + name_of("ITEMS") + Bytes{1, blr_end},
                 .columns = {{.name = "ID", .context = 1, .base = "ID"}},
                 .contexts = {{.context = 1, .relation = "ITEMS"}}});
    const Column no_id = std::string("NO_ID");
    const Column view = std::string("ITEMS_VIEW");
    struct Case {
        const char* what;
        std::vector<std::string> columns;
        std::map<std::string, Column> extra;
        QEL_STATUS code;
    };
    const std::vector<std::string> seventeen(17, "QTY");
    const Case cases[] = {
        {"17 segments", seventeen, {}, qel_idx_key_err},
        {"no segments", {}, {}, qel_idx_seg_err},
        {"more segment rows than segments", {"ID", "QTY"}, {{"RDB$SEGMENT_COUNT", 1}}, qel_idx_key_err},
        {"a column the table lacks", {"ID", "NOPE"}, {}, qel_key_field_err},
        {"a blob column", {"NOTES"}, {}, qel_blob_idx_err},
        {"an array column", {"SERIES"}, {}, qel_array_idx_err},
        {"an expression", {}, {{"RDB$EXPRESSION_BLR", Segments{Bytes{blr_version5, blr_eoc}}}}, qel_idx_create_err},
        {"a table without its id", {"ID"}, {{"RDB$RELATION_NAME", no_id}}, qel_idx_create_err},
        {"a view", {"ID"}, {{"RDB$RELATION_NAME", view}}, qel_idx_create_err},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(define_index("BAD", c.columns, c.extra), qel_no_meta_update);
        EXPECT_EQ(status()[3], c.code);
        if (c.code == qel_idx_create_err) {
            EXPECT_STREQ(reinterpret_cast<const char*>(status()[5]), "BAD");
        }
        EXPECT_EQ(index_row("BAD").first, "missing");
        IndexDescription description;
        EXPECT_FALSE(tree_in_slot(0, &description));
    }

    // A segment row at position 1 of a one-segment index.
    TransactionRecord* writer = begin();
    store_row_in(writer, "RDB$INDICES",
                 {{"RDB$INDEX_NAME", std::string("BAD")},
                  {"RDB$RELATION_NAME", std::string("ITEMS")},
                  {"RDB$SEGMENT_COUNT", 1}});
    store_row_in(
        writer, "RDB$INDEX_SEGMENTS",
        {{"RDB$INDEX_NAME", std::string("BAD")}, {"RDB$FIELD_NAME", std::string("QTY")}, {"RDB$FIELD_POSITION", 1}});
    ASSERT_EQ(commit_or_roll_back(writer), qel_no_meta_update);
    EXPECT_EQ(status()[3], qel_inval_key_posn);
}

TEST(IndexKeyType, FollowsTheDataAndTextType) {
    struct Case {
        uint8_t dtype;
        uint16_t text_type;
        uint16_t key_type;
    };
    const Case cases[] = {
        {DT_CHAR, 0, KT_STRING},      {DT_VARCHAR, 2, KT_STRING},   {DT_CHAR, 1, KT_BYTES},
        {DT_VARCHAR, 3, KT_METADATA}, {DT_CHAR, 21, 21 + 32831},    {DT_CHAR, 256 + 2, 258 + 32831},
        {DT_DATE, 0, KT_DATE},        {DT_TIME, 0, KT_TIME},        {DT_TIMESTAMP, 0, KT_TIMESTAMP},
        {DT_BIGINT, 0, KT_INT64},     {DT_INTEGER, 0, KT_NUMERIC},  {DT_DOUBLE, 0, KT_NUMERIC},
        {DT_CSTRING, 1, KT_NUMERIC},  {DT_SMALLINT, 0, KT_NUMERIC},
    };
    for (const Case& c : cases)
        EXPECT_EQ(index_key_type(c.dtype, c.text_type), c.key_type) << int(c.dtype) << " " << c.text_type;
}

}  // namespace
}  // namespace Kolvane::test
