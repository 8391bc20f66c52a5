// procedure_tasks_test.cpp: stored procedures created, altered and dropped
// through DYN take effect at commit: the new body runs, requests compiled
// before keep the version they use, drops respect running requests, and a
// commit that cannot change the cache fails and leaves the transaction
// active with nothing applied.
#include "engine/entry/ddl/procedure_tasks.h"

#include <atomic>
#include <thread>

#include "common/memory/scope_guard.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace Kolvane::test {
namespace {

// SCALE_TWICE(X) = P(X) * 2 by a call of P.
Bytes caller_body() {
    return Bytes{blr_version5,
                 blr_begin,
                 blr_message,
                 0,
                 2,
                 0,
                 blr_long,
                 0,
                 blr_short,
                 0,
                 blr_message,
                 1,
                 2,
                 0,
                 blr_long,
                 0,
                 blr_short,
                 0,
                 blr_receive,
                 0,
                 blr_begin,
                 blr_exec_proc} +
           name_of("P") + word_of(1) + parameter_of(0, 0) + word_of(1) + parameter_of(1, 0) +
           assignment(Bytes{blr_multiply} + parameter_of(1, 0) + long_literal(2), parameter_of(1, 0)) +
           assignment(long_literal(0), parameter_of(1, 1)) +
           Bytes{blr_send, 1, blr_begin, blr_end, blr_end, blr_end, blr_eoc};
}

// READS(X) = X once for every row of RDB$DATABASE, read through the
// body's own context 0 (a procedure is bound to no relation).
Bytes reading_body() {
    return Bytes{blr_version5, blr_begin, blr_message, 0, 2,        0, blr_long, 0,
                 blr_short,    0,         blr_message, 1, 2,        0, blr_long, 0,
                 blr_short,    0,         blr_receive, 0, blr_begin} +
           assignment(long_literal(0), parameter2_of(1, 0, 1)) + Bytes{blr_for, blr_rse, 1, blr_relation} +
           name_of("RDB$DATABASE") + Bytes{0, blr_end} +
           assignment(Bytes{blr_add} + parameter2_of(1, 0, 1) + parameter2_of(0, 0, 1), parameter2_of(1, 0, 1)) +
           Bytes{blr_send, 1, blr_begin, blr_end, blr_end, blr_end, blr_eoc};
}

class ProcedureTasksTest : public DdlTest {
protected:
    ~ProcedureTasksTest() override {
        for (KEX_REQ* request : held_)
            CMP_free_request(context(), request);
        DDL_set_metadata_wait_limit(60000);
    }

    // An executable procedure of one integer input X and output Y.
    static Dyn define(std::string_view name, const Bytes& body) {
        return Dyn()
            .verb(vtd__dyn_def_procedure, name)
            .number(vtd__dyn_prc_inputs, 1)
            .number(vtd__dyn_prc_outputs, 1)
            .blob(vtd__dyn_prc_blr, body)
            .verb(vtd__dyn_def_parameter, "X")
            .number(vtd__dyn_prm_number, 0)
            .number(vtd__dyn_prm_type, 0)
            .number(vtd__dyn_fld_type, 8)
            .end()
            .verb(vtd__dyn_def_parameter, "Y")
            .number(vtd__dyn_prm_number, 0)
            .number(vtd__dyn_prm_type, 1)
            .number(vtd__dyn_fld_type, 8)
            .end()
            .end();
    }
    static Dyn alter(std::string_view name, const Bytes& body) {
        return Dyn()
            .verb(vtd__dyn_mod_procedure, name)
            .number(vtd__dyn_prc_inputs, 1)
            .number(vtd__dyn_prc_outputs, 1)
            .blob(vtd__dyn_prc_blr, body)
            .end();
    }
    static Dyn drop(std::string_view name) { return Dyn().verb(vtd__dyn_delete_procedure, name).end(); }

    // A request that runs the procedure, compiled now (it keeps the version
    // of the procedure it was compiled with) and freed by the fixture;
    // attached to this attachment when own.
    KEX_REQ* caller(std::string_view procedure, bool own = false) {
        const Bytes blr = execute_procedure_request(procedure);
        KEX_REQ* request = nullptr;
        EXPECT_EQ(error_of([&] { request = CMP_compile2(context(), blr.data(), blr.size(), false); }), 0)
            << status_text();
        if (request) {
            held_.push_back(request);
            if (own)
                CMP_attach_request(context(), request);
        }
        return request;
    }
    // Runs request with {x} in a transaction of its own -> {Y}, or -1.
    int32_t run(KEX_REQ* request, int32_t x) {
        int32_t y = -1;
        TransactionRecord* transaction = harness_.start();
        const QEL_STATUS code = error_of([&] {
            EXE_start(context(), request, transaction);
            EXE_send(context(), request, 0, sizeof x, reinterpret_cast<uint8_t*>(&x));
            EXE_receive(context(), request, 1, sizeof y, reinterpret_cast<uint8_t*>(&y));
        });
        EXPECT_EQ(code, 0) << status_text();
        error_of([&] { TRN_commit(context(), transaction, false); });
        return code ? -1 : y;
    }
    // A fresh request's run, the request freed at once.
    int32_t call(std::string_view procedure, int32_t x) {
        KEX_REQ* request = caller(procedure);
        if (!request)
            return -1;
        const int32_t y = run(request, x);
        held_.pop_back();
        CMP_free_request(context(), request);
        return y;
    }

    uint16_t procedure_id(std::string_view name) {
        const Rows rows = select("RDB$PROCEDURES", {"RDB$PROCEDURE_ID"}, "RDB$PROCEDURE_NAME", name);
        return rows.size() == 1 ? static_cast<uint16_t>(std::stoi(rows[0][0])) : 0;
    }
    ProcedureBlock* cached(uint16_t id) {
        const ProcedureVector* vector = db()->procedures;
        return vector && id < vector->count ? vector->procedures[id] : nullptr;
    }
    Rows dependencies(std::string_view name) {
        return select("RDB$DEPENDENCIES", {"RDB$DEPENDED_ON_NAME", "RDB$DEPENDED_ON_TYPE"}, "RDB$DEPENDENT_NAME", name);
    }

    // Runs dyn in transaction and commits it -> the commit's codes (none
    // when it succeeded); a failed commit must leave it active.
    std::vector<QEL_STATUS> commit(TransactionRecord* transaction, const Dyn& dyn) {
        EXPECT_EQ(ddl_in(transaction, dyn), 0) << status_text();
        if (!error_of([&] { TRN_commit(context(), transaction, false); }))
            return {};
        EXPECT_EQ(TRN_state_of(context(), transaction, transaction->number), TS_SELF);
        return status_codes();
    }
    void rollback(TransactionRecord* transaction) {
        EXPECT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0) << status_text();
    }

    std::vector<QEL_STATUS> in_use() const { return {qel_no_meta_update, qel_obj_in_use}; }

    std::vector<KEX_REQ*> held_;
};

TEST_F(ProcedureTasksTest, ACreatedProcedureRunsAndItsDependenciesGuardWhatItCalls) {
    ASSERT_EQ(ddl(define("P", times_body(2))), 0) << status_text();
    EXPECT_EQ(call("P", 21), 42);
    ProcedureBlock* block = cached(procedure_id("P"));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(block->flags & PRC_created);
    EXPECT_EQ(dependencies("P"), Rows{}) << "its body names nothing";

    ASSERT_EQ(ddl(define("TWICE", caller_body())), 0) << status_text();
    EXPECT_EQ(call("TWICE", 5), 20);
    EXPECT_EQ(dependencies("TWICE"), (Rows{{"P", "5"}}));

    // P goes only together with its caller.
    TransactionRecord* transaction = harness_.start();
    EXPECT_EQ(commit(transaction, drop("P")),
              (std::vector<QEL_STATUS>{qel_no_meta_update, qel_no_delete, qel_proc_name, qel_dependency}))
        << status_text();
    EXPECT_EQ(commit(transaction, drop("TWICE")), std::vector<QEL_STATUS>{}) << status_text();
    EXPECT_EQ(count("RDB$PROCEDURES"), 0);
    EXPECT_EQ(dependencies("TWICE"), Rows{});
    EXPECT_EQ(META_find_procedure(context(), "P", false), nullptr);
}

TEST_F(ProcedureTasksTest, ABodyReadingATableThroughContextZeroIsCreatedWithItsDependency) {
    ASSERT_EQ(ddl(define("READS", reading_body())), 0) << status_text();
    EXPECT_EQ(call("READS", 7), 7);
    EXPECT_EQ(dependencies("READS"), (Rows{{"RDB$DATABASE", "0"}}));
}

TEST_F(ProcedureTasksTest, AnAlteredBodyRunsNextWhileACompiledRequestKeepsItsVersion) {
    ASSERT_EQ(ddl(define("P", times_body(2))), 0) << status_text();
    const uint16_t id = procedure_id("P");
    KEX_REQ* before = caller("P");
    ASSERT_EQ(run(before, 10), 20);

    ASSERT_EQ(ddl(alter("P", times_body(3))), 0) << status_text();
    EXPECT_EQ(call("P", 10), 30) << "a new request runs the new body";
    EXPECT_EQ(run(before, 10), 20) << "the request compiled before keeps its own";
    ProcedureBlock* current = cached(id);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->alteration_count, 1);
    EXPECT_EQ(current->flags & (PRC_obsolete | PRC_kept), 0);

    // Unused, an alteration changes the block in place.
    held_.clear();
    CMP_free_request(context(), before);
    ASSERT_EQ(ddl(alter("P", times_body(4))), 0) << status_text();
    EXPECT_EQ(cached(id), current);
    EXPECT_EQ(current->alteration_count, 1);
    EXPECT_EQ(call("P", 10), 40);
}

TEST_F(ProcedureTasksTest, VersionsKeptForRunningRequestsEndAfterSixtyFive) {
    ASSERT_EQ(ddl(define("P", times_body(1))), 0) << status_text();
    // Request k was compiled against version k, whose body multiplies by
    // k + 1; each one keeps its version in use.
    std::vector<KEX_REQ*> users{caller("P")};
    for (int32_t version = 1; version <= 65; ++version) {
        ASSERT_EQ(ddl(alter("P", times_body(version + 1))), 0) << version << ": " << status_text();
        users.push_back(caller("P"));
    }
    EXPECT_EQ(cached(procedure_id("P"))->alteration_count, 65);

    TransactionRecord* transaction = harness_.start();
    EXPECT_EQ(commit(transaction, alter("P", times_body(100))),
              (std::vector<QEL_STATUS>{qel_no_meta_update, qel_proc_name, qel_version_err}))
        << status_text();
    rollback(transaction);
    for (size_t k = 0; k < users.size(); ++k)
        EXPECT_EQ(run(users[k], 3), 3 * static_cast<int32_t>(k + 1)) << "request " << k;
}

TEST_F(ProcedureTasksTest, ADropInUseByTheCommittersRequestIsRefusedAndByAnothersLeavesItItsBlock) {
    ASSERT_EQ(ddl(define("P", times_body(2))), 0) << status_text();
    uint16_t id = procedure_id("P");

    // The attachment's own request cannot end while it commits.
    KEX_REQ* own = caller("P", true);
    TransactionRecord* transaction = harness_.start();
    EXPECT_EQ(commit(transaction, drop("P")), in_use()) << status_text();
    ASSERT_NE(cached(id), nullptr);
    EXPECT_EQ(cached(id)->existence_lock->physical, LOCK_MODE_SHARED_READ) << "nothing was locked";
    EXPECT_EQ(run(own, 4), 8);
    EXPECT_EQ(call("P", 5), 10);
    // Once that request is gone the same transaction commits the drop.
    held_.clear();
    CMP_free_request(context(), own);
    EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    EXPECT_EQ(META_find_procedure(context(), "P", false), nullptr);

    // A request no request of this attachment owns stands for another
    // attachment's: the drop commits and that request keeps running.
    ASSERT_EQ(ddl(define("P", times_body(2))), 0) << status_text();
    id = procedure_id("P");
    KEX_REQ* other = caller("P");
    ASSERT_EQ(ddl(drop("P")), 0) << status_text();
    EXPECT_EQ(META_find_procedure(context(), "P", false), nullptr);
    EXPECT_EQ(META_find_procedure_by_id(context(), id, false, 0, false), nullptr);
    EXPECT_EQ(cached(id), nullptr);
    EXPECT_EQ(run(other, 6), 12);
}

// Holds the database's metadata mutex on a thread of its own until told.
class MutexHolder {
public:
    explicit MutexHolder(DatabaseRecord* database)
        : thread_([this, database] {
              MetadataMutexHold hold(database);
              held_ = true;
              while (!release_)
                  std::this_thread::yield();
          }) {
        while (!held_)
            std::this_thread::yield();
    }
    ~MutexHolder() { release(); }
    void release() {
        release_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

TEST_F(ProcedureTasksTest, AnAlterationThatCannotTakeTheMetadataMutexFailsWithNothingApplied) {
    const struct {
        const char* name;
        bool no_wait;
        int32_t wait_limit;
    } cases[] = {{"a wait that runs out", false, 1}, {"a no-wait transaction", true, 60000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ddl(define("P", times_body(2))), 0) << status_text();
        const uint16_t id = procedure_id("P");
        ASSERT_EQ(call("P", 10), 20);
        ProcedureBlock* block = cached(id);
        ASSERT_NE(block, nullptr);
        DDL_set_metadata_wait_limit(c.wait_limit);

        TransactionRecord* transaction = harness_.start();
        if (c.no_wait)
            transaction->flags |= TRF_NOWAIT;
        {
            MutexHolder holder(db());
            EXPECT_EQ(commit(transaction, alter("P", times_body(3))), in_use()) << status_text();
        }
        // The clean-up set the lock back; the cache still has the old body.
        EXPECT_EQ(cached(id), block);
        EXPECT_TRUE(block->flags & PRC_scanned);
        EXPECT_EQ(block->existence_lock->physical, LOCK_MODE_SHARED_READ);
        EXPECT_EQ(call("P", 10), 20);

        // With the mutex free the same transaction commits.
        EXPECT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
        EXPECT_EQ(call("P", 10), 30);
        ASSERT_EQ(ddl(drop("P")), 0) << status_text();
    }
}

}  // namespace
}  // namespace Kolvane::test
