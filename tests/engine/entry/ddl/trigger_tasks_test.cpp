// trigger_tasks_test.cpp: triggers defined, altered and dropped through DYN
// take effect at commit: the next request fires the new definition, the
// relation's trigger lists follow, and the recorded dependencies guard the
// objects the trigger uses.
#include "engine/entry/ddl/trigger_tasks.h"

#include "common/memory/scope_guard.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/objects/metadata_records.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"
#include "tests/engine/requests/executor/blr_bytes.h"

namespace Kolvane::test {
namespace {

Bytes field_of(uint8_t context, std::string_view name) { return Bytes{blr_field, context} + name_bytes(name); }

// A trigger body: NEW.B = NEW.A * factor, and, with log, a row {A} into U.
Bytes trigger_body(int32_t factor, bool log) {
    Bytes body = Bytes{blr_version5, blr_begin, blr_assignment, blr_multiply} + field_of(1, "A") + int_literal(factor) +
                 field_of(1, "B");
    if (log)
        body = body + Bytes{blr_store, blr_relation} + name_bytes("U") + Bytes{2, blr_assignment} + field_of(1, "A") +
               field_of(2, "A");
    return body + Bytes{blr_end, blr_eoc};
}

class TriggerTasksTest : public DdlTest {
protected:
    TriggerTasksTest() {
        EXPECT_EQ(ddl(table("T", {"A", "B"})), 0) << status_text();
        EXPECT_EQ(ddl(table("U", {"A"})), 0) << status_text();
    }

    static Dyn table(std::string_view name, std::initializer_list<std::string_view> columns) {
        Dyn dyn;
        dyn.begin().verb(vtd__dyn_def_rel, name);
        for (std::string_view column : columns)
            dyn.verb(vtd__dyn_def_sql_fld, column).number(vtd__dyn_fld_type, 8).end();
        dyn.end().end();
        return dyn;
    }
    // A before-store trigger TRG on T.
    static Dyn define(const Bytes& blr) {
        return Dyn()
            .verb(vtd__dyn_def_trigger, "TRG")
            .verb(vtd__dyn_rel_name, "T")
            .number(vtd__dyn_trg_type, 1)
            .blob(vtd__dyn_trg_blr, blr)
            .end();
    }
    static Dyn alter(const Bytes& blr) {
        return Dyn().verb(vtd__dyn_mod_trigger, "TRG").blob(vtd__dyn_trg_blr, blr).end();
    }
    static Dyn drop(uint8_t verb, std::string_view name) { return Dyn().verb(verb, name).end(); }

    // Stores {A = value} into T with a request compiled now (so it binds
    // the triggers in force) and freed after its commit.
    void store(int32_t value) {
        const Bytes blr = Bytes{blr_version5, blr_begin, blr_store, blr_relation} + name_bytes("T") +
                          Bytes{0, blr_assignment} + int_literal(value) + field_of(0, "A") + Bytes{blr_end, blr_eoc};
        KEX_REQ* request = nullptr;
        ASSERT_EQ(error_of([&] { request = CMP_compile2(context(), blr.data(), blr.size(), false); }), 0)
            << status_text();
        auto free_request = make_scope_guard([&] { CMP_free_request(context(), request); });
        TransactionRecord* transaction = harness_.start();
        ASSERT_EQ(error_of([&] { EXE_start(context(), request, transaction); }), 0) << status_text();
        ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    }

    // What TRG depends on: {object, field}.
    Rows dependencies() {
        return select("RDB$DEPENDENCIES", {"RDB$DEPENDED_ON_NAME", "RDB$FIELD_NAME", "RDB$DEPENDENT_TYPE"},
                      "RDB$DEPENDENT_NAME", "TRG");
    }
    bool names(const Rows& rows, std::string_view object) {
        for (const auto& row : rows)
            if (row[0] == object)
                return true;
        return false;
    }
    TriggerList* pre_store() {
        RelationBlock* relation = META_find_relation(context(), "T");
        return relation ? relation->pre_store : nullptr;
    }

    // Runs dyn in a transaction whose commit must fail: the transaction is
    // still active after it and is rolled back here -> the codes of the
    // commit's error.
    std::vector<QEL_STATUS> commit_refused(const Dyn& dyn) {
        TransactionRecord* transaction = harness_.start();
        EXPECT_EQ(ddl_in(transaction, dyn), 0) << status_text();
        EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), qel_no_meta_update);
        const std::vector<QEL_STATUS> codes = status_codes();
        EXPECT_EQ(TRN_state_of(context(), transaction, transaction->number), TS_SELF);
        EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0) << status_text();
        return codes;
    }
    // U's column A is what the trigger names first.
    std::vector<QEL_STATUS> depended_on() const {
        return {qel_no_meta_update, qel_no_delete, qel_field_name, qel_dependency};
    }
};

TEST_F(TriggerTasksTest, ADefinitionFiresAfterCommitAndItsAlterAndDropFollow) {
    ASSERT_EQ(ddl(define(trigger_body(10, true))), 0) << status_text();
    store(3);
    EXPECT_EQ(select("T", {"A", "B"}), (Rows{{"3", "30"}}));
    EXPECT_EQ(select("U", {"A"}), (Rows{{"3"}}));
    ASSERT_NE(pre_store(), nullptr);
    EXPECT_EQ(pre_store()->count, 1u);
    const Rows first = dependencies();
    EXPECT_TRUE(names(first, "T")) << first.size();
    EXPECT_TRUE(names(first, "U")) << "the relation the trigger stores into";
    for (const auto& row : first)
        EXPECT_EQ(row[2], "2") << "recorded as a trigger's";

    // The altered body is what the next request fires; U is no longer used.
    ASSERT_EQ(ddl(alter(trigger_body(100, false))), 0) << status_text();
    store(4);
    EXPECT_EQ(select("T", {"A", "B"}), (Rows{{"3", "30"}, {"4", "400"}}));
    EXPECT_EQ(select("U", {"A"}), (Rows{{"3"}}));
    EXPECT_TRUE(names(dependencies(), "T"));
    EXPECT_FALSE(names(dependencies(), "U"));
    ASSERT_NE(pre_store(), nullptr);
    EXPECT_EQ(pre_store()->count, 1u);

    // Dropped: nothing fires, the list is gone with its dependencies.
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_trigger, "TRG")), 0) << status_text();
    store(5);
    EXPECT_EQ(select("T", {"A", "B"}), (Rows{{"3", "30"}, {"4", "400"}, {"5", kNull}}));
    EXPECT_EQ(pre_store(), nullptr);
    EXPECT_EQ(dependencies(), Rows{});
}

TEST_F(TriggerTasksTest, TheDependenciesOfATriggerGuardWhatItUsesUntilItChangesOrGoes) {
    ASSERT_EQ(ddl(define(trigger_body(10, true))), 0) << status_text();
    EXPECT_EQ(commit_refused(drop(vtd__dyn_delete_rel, "U")), depended_on());

    // An alteration that stops using U frees it.
    ASSERT_EQ(ddl(alter(trigger_body(2, false))), 0) << status_text();
    ASSERT_EQ(ddl(drop(vtd__dyn_delete_rel, "U")), 0) << status_text();
    store(6);
    EXPECT_EQ(select("T", {"A", "B"}), (Rows{{"6", "12"}}));

    // One that takes up U again (made anew) guards it again.
    ASSERT_EQ(ddl(table("U", {"A"})), 0) << status_text();
    ASSERT_EQ(ddl(alter(trigger_body(2, true))), 0) << status_text();
    EXPECT_EQ(commit_refused(drop(vtd__dyn_delete_rel, "U")), depended_on());

    // Dropped together with the trigger, in one transaction, U may go.
    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(ddl_in(transaction, drop(vtd__dyn_delete_trigger, "TRG")), 0) << status_text();
    ASSERT_EQ(ddl_in(transaction, drop(vtd__dyn_delete_rel, "U")), 0) << status_text();
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$RELATION_ID"}, "RDB$RELATION_NAME", "U"), Rows{});
    EXPECT_EQ(dependencies(), Rows{});
}

}  // namespace
}  // namespace Kolvane::test
