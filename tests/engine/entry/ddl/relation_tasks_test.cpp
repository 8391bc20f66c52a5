// relation_tasks_test.cpp: what commit does for tables made and dropped by
// DYN: ids, pages and formats at commit, the end of relation ids, users of
// a table being dropped, the pages a drop frees, and failed tasks that
// leave the transaction active.
#include "engine/entry/ddl/relation_tasks.h"

#include <atomic>

#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"

#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/storage/transactions/transaction.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"
#include "tests/engine/requests/executor/blr_bytes.h"

namespace Kolvane::test {
namespace {

class RelationTasksTest : public DdlTest {
protected:
    ~RelationTasksTest() override { DDL_set_drop_wait_limit(60000); }

    // A table of integer columns.
    static Dyn table(std::string_view name, std::initializer_list<std::string_view> columns = {"A"}) {
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_rel, name).number(vtd__dyn_rel_sql_protection, 1);
        for (std::string_view column : columns)
            dyn.verb(vtd__dyn_def_sql_fld, column).number(vtd__dyn_fld_type, 8).end();
        dyn.end().end();
        return dyn;
    }
    static Dyn drop(std::string_view name) { return Dyn().verb(vtd__dyn_delete_rel, name).end(); }

    // Stores one row {A = value} into relation in a committed transaction;
    // the request is freed, so it keeps no use of the relation.
    void store_row(std::string_view relation, int32_t value) {
        const Bytes blr = Bytes{blr_version5, blr_begin, blr_store, blr_relation} + name_bytes(relation) +
                          Bytes{0, blr_begin} + assign(int_literal(value), Bytes{blr_field, 0} + name_bytes("A")) +
                          Bytes{blr_end, blr_end, blr_eoc};
        KEX_REQ* request = CMP_compile2(context(), blr.data(), blr.size(), false);
        auto free_request = make_scope_guard([&] { CMP_free_request(context(), request); });
        TransactionRecord* transaction = harness_.start();
        ASSERT_EQ(error_of([&] { EXE_start(context(), request, transaction); }), 0) << status_text();
        ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    }

    int32_t relation_id(std::string_view name) {
        const Rows rows = select("RDB$RELATIONS", {"RDB$RELATION_ID"}, "RDB$RELATION_NAME", name);
        return rows.size() == 1 && rows[0][0] != kNull ? std::stoi(rows[0][0]) : -1;
    }

    // Runs dyn in a transaction and commits it -> the commit's primary code
    // (the transaction is left to the caller when the commit fails).
    QEL_STATUS commit_failing(TransactionRecord* transaction, const Dyn& dyn) {
        EXPECT_EQ(ddl_in(transaction, dyn), 0) << status_text();
        return error_of([&] { TRN_commit(context(), transaction, false); });
    }

    std::vector<QEL_STATUS> in_use() const { return {qel_no_meta_update, qel_obj_in_use}; }
};

TEST_F(RelationTasksTest, ATableGetsItsIdPagesAndFormatAtCommitAndTakesRows) {
    ASSERT_EQ(ddl(table("T", {"A", "B"})), 0) << status_text();
    const int32_t id = relation_id("T");
    EXPECT_EQ(id, DDL_lowest_user_relation_id(db()));
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$DBKEY_LENGTH", "RDB$FORMAT", "RDB$FIELD_ID"}, "RDB$RELATION_NAME", "T"),
              (Rows{{"8", "1", "2"}}));
    EXPECT_EQ(select("RDB$DATABASE", {"RDB$RELATION_ID"}), (Rows{{std::to_string(id + 1)}}));
    EXPECT_EQ(select("RDB$FORMATS", {"RDB$FORMAT"}, "RDB$RELATION_ID", std::to_string(id)), (Rows{{"1"}}));
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_ID"}, "RDB$RELATION_NAME", "T"), (Rows{{"0"}, {"1"}}));

    RelationBlock* relation = META_find_relation_by_id(context(), static_cast<uint16_t>(id), false);
    ASSERT_NE(relation, nullptr);
    EXPECT_NE(relation->pointer_pages, nullptr);
    EXPECT_NE(relation->index_root, 0);

    store_row("T", 7);
    store_row("T", 8);
    EXPECT_EQ(count("T"), 2);
    EXPECT_EQ(select("T", {"A"}), (Rows{{"7"}, {"8"}}));

    // The next table takes the next id.
    ASSERT_EQ(ddl(table("U")), 0) << status_text();
    EXPECT_EQ(relation_id("U"), id + 1);
}

TEST_F(RelationTasksTest, TheIdAfterTheLastIsRefusedUntilOneIsFreeAndTheTransactionStaysActive) {
    const uint16_t lowest = DDL_lowest_user_relation_id(db());
    for (uint32_t id = lowest; id < kRelationIdLimit; ++id)
        META_relation_block(context(), static_cast<uint16_t>(id))->flags &= ~REL_existence_unconfirmed;

    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(commit_failing(transaction, table("T")), qel_no_meta_update);
    EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_table_name, qel_imp_exc}))
        << status_text();
    EXPECT_EQ(TRN_state_of(context(), transaction, transaction->number), TS_SELF);

    // An id freed below the counter is found once the search wraps; the
    // failed pass let go of the id lock, so the retry can take it.
    db()->relations->relations[lowest + 5]->flags |= REL_deleted;
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    EXPECT_EQ(relation_id("T"), lowest + 5);
    EXPECT_EQ(select("RDB$DATABASE", {"RDB$RELATION_ID"}), (Rows{{std::to_string(lowest + 6)}}));
}

TEST_F(RelationTasksTest, ARequestOfTheCommitterOrANoWaitTransactionRefusesTheDropAtOnce) {
    ASSERT_EQ(ddl(table("T")), 0) << status_text();
    store_row("T", 1);
    const auto id = static_cast<uint16_t>(relation_id("T"));

    // A compiled request of this attachment over T cannot end while the
    // same attachment commits.
    const Bytes blr = select_blr("T", {"A"}, {}, {});
    KEX_REQ* request = CMP_compile2(context(), blr.data(), blr.size(), false);
    CMP_attach_request(context(), request);
    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(commit_failing(transaction, drop("T")), qel_no_meta_update);
    EXPECT_EQ(status_codes(), in_use()) << status_text();
    EXPECT_EQ(TRN_state_of(context(), transaction, transaction->number), TS_SELF);
    EXPECT_EQ(relation_id("T"), id) << "the table is still there";
    ASSERT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0) << status_text();

    // A use held elsewhere: a no-wait transaction does not wait for it.
    CMP_free_request(context(), request);
    RelationBlock* relation = META_find_relation_by_id(context(), id, false);
    ASSERT_TRUE(META_hold_relation(context(), relation));
    transaction = harness_.start();
    transaction->flags |= TRF_NOWAIT;
    ASSERT_EQ(commit_failing(transaction, drop("T")), qel_no_meta_update);
    EXPECT_EQ(status_codes(), in_use()) << status_text();
    META_release_relation(context(), relation);

    // With the use gone the same transaction commits the drop.
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    EXPECT_EQ(relation_id("T"), -1);
}

// A thread of the engine's own that ends a relation's use after a while,
// inside the engine as a request's release does (the waiting commit leaves
// the engine meanwhile).
struct UseEnder {
    RelationBlock* relation;
    std::atomic<bool> done{false};
    static int run(void* argument) {
        auto* ender = static_cast<UseEnder*>(argument);
        THR_sleep_ms(300);
        {
            EngineEntryGuard engine;
            --ender->relation->use_count;
        }
        ender->done = true;
        return 0;
    }
};

TEST_F(RelationTasksTest, ADropWaitsForAUseOfAnotherAttachmentToEnd) {
    ASSERT_EQ(ddl(table("T")), 0) << status_text();
    const auto id = static_cast<uint16_t>(relation_id("T"));
    RelationBlock* relation = META_find_relation_by_id(context(), id, false);

    // A use no request of this attachment holds stands for one of another
    // attachment: the commit waits for it (here it ends while waiting).
    ASSERT_TRUE(META_hold_relation(context(), relation));
    UseEnder ender{relation};
    ASSERT_EQ(THR_spawn(&UseEnder::run, &ender, 2, 0, nullptr), 0);
    const QEL_STATUS code = ddl(drop("T"));
    for (int wait = 0; wait < 5000 && !ender.done.load(); ++wait)
        THR_sleep_ms(1);
    ASSERT_TRUE(ender.done.load());
    ASSERT_EQ(code, 0) << status_text();
    EXPECT_EQ(relation_id("T"), -1);
    EXPECT_TRUE(relation->flags & REL_deleted);

    // A use that outlasts the limit fails the commit.
    ASSERT_EQ(ddl(table("U")), 0) << status_text();
    RelationBlock* other = META_find_relation_by_id(context(), static_cast<uint16_t>(relation_id("U")), false);
    ASSERT_TRUE(META_hold_relation(context(), other));
    DDL_set_drop_wait_limit(1);
    EXPECT_EQ(ddl(drop("U")), qel_no_meta_update);
    EXPECT_EQ(status_codes(), in_use()) << status_text();
    META_release_relation(context(), other);
    EXPECT_NE(relation_id("U"), -1);
}

TEST_F(RelationTasksTest, ADropFreesThePagesFormatsAndTheBlock) {
    ASSERT_EQ(ddl(table("T")), 0) << status_text();
    for (int32_t value = 0; value < 200; ++value)
        store_row("T", value);
    const int32_t id = relation_id("T");
    const std::string id_text = std::to_string(id);
    EXPECT_FALSE(select("RDB$PAGES", {"RDB$PAGE_NUMBER"}, "RDB$RELATION_ID", id_text).empty());

    ASSERT_EQ(ddl(drop("T")), 0) << status_text();
    EXPECT_EQ(select("RDB$PAGES", {"RDB$PAGE_NUMBER"}, "RDB$RELATION_ID", id_text), Rows{});
    EXPECT_EQ(select("RDB$FORMATS", {"RDB$FORMAT"}, "RDB$RELATION_ID", id_text), Rows{});
    EXPECT_EQ(META_find_relation_by_id(context(), static_cast<uint16_t>(id), false), nullptr);
    RelationBlock* dropped = META_find_relation_by_id(context(), static_cast<uint16_t>(id), true);
    ASSERT_NE(dropped, nullptr);
    EXPECT_TRUE(dropped->flags & REL_deleted);
    EXPECT_FALSE(dropped->flags & REL_being_dropped);
    EXPECT_EQ(dropped->current_format, nullptr);

    // Its id is not taken again until the counter wraps.
    ASSERT_EQ(ddl(table("T")), 0) << status_text();
    EXPECT_EQ(relation_id("T"), id + 1);
}

TEST_F(RelationTasksTest, TheLastColumnStaysUnlessItsTableGoesToo) {
    ASSERT_EQ(ddl(table("T", {"A"})), 0) << status_text();
    TransactionRecord* transaction = harness_.start();
    const Dyn drop_column = Dyn().verb(vtd__dyn_delete_local_fld, "A").verb(vtd__dyn_rel_name, "T").end();
    ASSERT_EQ(commit_failing(transaction, drop_column), qel_no_meta_update);
    EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_del_last_field})) << status_text();
    EXPECT_EQ(TRN_state_of(context(), transaction, transaction->number), TS_SELF);
    ASSERT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0) << status_text();

    ASSERT_EQ(ddl(drop("T")), 0) << status_text();
    EXPECT_EQ(relation_id("T"), -1);
}

// A drop is refused at commit while objects the transaction keeps use what
// goes: views over a table, a trigger depending on a column.  The error
// names the table or column with the count of users, and the transaction
// stays active; what nothing uses goes.
TEST_F(RelationTasksTest, UsersTheTransactionKeepsRefuseTheDrop) {
    ASSERT_EQ(ddl(table("T")), 0) << status_text();
    ASSERT_EQ(ddl(table("U", {"A", "B"})), 0) << status_text();
    for (const char* view : {"V1", "V2"})
        ASSERT_EQ(put_row("RDB$VIEW_RELATIONS", {{"RDB$VIEW_NAME", std::string(view)},
                                                 {"RDB$RELATION_NAME", std::string("T")},
                                                 {"RDB$VIEW_CONTEXT", 1}}),
                  0)
            << status_text();
    ASSERT_EQ(put_row("RDB$DEPENDENCIES", {{"RDB$DEPENDENT_NAME", std::string("TRG")},
                                           {"RDB$DEPENDENT_TYPE", 2},
                                           {"RDB$DEPENDED_ON_NAME", std::string("U")},
                                           {"RDB$FIELD_NAME", std::string("B")},
                                           {"RDB$DEPENDED_ON_TYPE", 0}}),
              0)
        << status_text();
    const auto drop_column = [](std::string_view column) {
        return Dyn().verb(vtd__dyn_delete_local_fld, column).verb(vtd__dyn_rel_name, "U").end();
    };
    struct Case {
        const char* what;
        Dyn dyn;
        QEL_STATUS kind;
        const char* named;
        int32_t users;
    };
    const Case cases[] = {
        {"the table under two views", drop("T"), qel_table_name, "T", 2},
        {"a column a trigger depends on", drop_column("B"), qel_field_name, "B", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransactionRecord* transaction = harness_.start();
        ASSERT_EQ(commit_failing(transaction, c.dyn), qel_no_meta_update);
        EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_no_delete, c.kind, qel_dependency}))
            << status_text();
        EXPECT_STREQ(reinterpret_cast<const char*>(status()[7]), c.named);
        EXPECT_EQ(status()[11], c.users);
        EXPECT_EQ(TRN_state_of(context(), transaction, transaction->number), TS_SELF);
        ASSERT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0) << status_text();
    }
    EXPECT_NE(relation_id("T"), -1);
    ASSERT_EQ(ddl(drop_column("A")), 0) << status_text();
    EXPECT_EQ(select("RDB$RELATION_FIELDS", {"RDB$FIELD_NAME"}, "RDB$RELATION_NAME", "U"), (Rows{{"B"}}));
}

}  // namespace
}  // namespace Kolvane::test
