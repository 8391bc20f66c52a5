// ddl_executor_test.cpp: a DYN string runs all or nothing inside its
// transaction, one at a time per database, and fails with one DDL error:
// the innermost message, the cause after it, within the vector's 20 words.
#include "engine/entry/ddl/ddl_executor.h"

#include "common/errors/status_vector.h"
#include "engine/entry/ddl/ddl_names.h"
#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {
namespace {

class DdlExecutorTest : public DdlTest {
protected:
    static Dyn grant_to(std::string_view grantee) {
        Dyn dyn;
        dyn.begin()
            .verb(vtd__dyn_grant, "S")
            .verb(vtd__dyn_rel_name, "RDB$ROLES")
            .verb(vtd__dyn_grant_user, grantee)
            .end()
            .end();
        return dyn;
    }
    int32_t grants_to(std::string_view grantee) {
        return static_cast<int32_t>(select("RDB$USER_PRIVILEGES", {"RDB$USER"}, "RDB$USER", grantee).size());
    }
    int vector_words() {
        int length = 0;
        int warning = 0;
        STATUS_scan_vector(status(), &length, &warning);
        return length;
    }
};

TEST_F(DdlExecutorTest, AFailingStringLeavesNoTraceButTheTransactionsEarlierWorkStays) {
    TransactionRecord* transaction = harness_.start();
    ASSERT_EQ(ddl_in(transaction, grant_to("EARLIER")), 0) << status_text();
    Dyn failing;
    failing.begin()
        .verb(vtd__dyn_grant, "S")
        .verb(vtd__dyn_rel_name, "RDB$ROLES")
        .verb(vtd__dyn_grant_user, "FIRST")
        .end()
        .verb(vtd__dyn_grant, "S")
        .verb(vtd__dyn_rel_name, "RDB$ROLES")
        .verb(vtd__dyn_grant_user, "SECOND")
        .end()
        .code(vtd__dyn_if)
        .end();
    EXPECT_EQ(ddl_in(transaction, failing), qel_no_meta_update);
    // The transaction goes on after the failure.
    ASSERT_EQ(ddl_in(transaction, grant_to("LATER")), 0) << status_text();
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status_text();
    EXPECT_EQ(grants_to("EARLIER"), 1);
    EXPECT_EQ(grants_to("FIRST"), 0);
    EXPECT_EQ(grants_to("SECOND"), 0);
    EXPECT_EQ(grants_to("LATER"), 1);
}

// While one string holds the database's DDL lock, a second attachment's
// string waits for it outside the scheduler and runs after it.
TEST_F(DdlExecutorTest, TwoAttachmentsAreSerialised) {
    const std::vector<uint8_t> dyn = grant_to("WAITER").bytes();
    // The second attachment is SYSDBA's too.
    harness_.other()->user_identity = context()->attachment->user_identity;
    harness_.other()->user_flags = context()->attachment->user_flags;
    harness_.other()->user_name = context()->attachment->user_name;
    std::unique_lock<std::mutex> held(db()->ddl_mutex);
    QEL_STATUS code = -1;
    std::atomic<bool> started{false};
    std::string failure;
    EngineThread other(
        harness_.cache.harness,
        [&](EngineContext* in) {
            started.store(true);
            TransactionRecord* transaction = harness_.start({}, in);
            try {
                DYN_ddl(in, transaction, static_cast<uint16_t>(dyn.size()), dyn.data());
            } catch (const status_exception&) {
                const QEL_STATUS* cursor = in->status_vector;
                char line[256];
                while (vtd__status_text(line, sizeof line, &cursor) > 0)
                    failure += std::string(line) + "\n";
                throw;
            }
            TRN_commit(in, transaction, false);
            code = 0;
        },
        harness_.other());
    // The test holds the engine: hand it over until the other thread has
    // had it.  It gives it back only by waiting for the lock outside the
    // engine (or at a reschedule point before that), never by running its
    // string.
    while (!started.load())
        leave_engine_for(1);
    EXPECT_FALSE(other.done());
    EXPECT_EQ(grants_to("WAITER"), 0);
    held.unlock();
    other.join();
    EXPECT_EQ(other.error(), 0) << failure;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(grants_to("WAITER"), 1);
}

TEST_F(DdlExecutorTest, TheInnermostDdlMessageWinsAndACatalogueFailureCarriesItsCause) {
    // A nested failure: the inner step's message stays, the outer one's is
    // not put over it.
    EXPECT_EQ(
        error_of([&] { DYN_catalogue_step(24, [&] { DYN_catalogue_step(23, [&] { DYN_raise_error(false, 2); }); }); }),
        qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(2)) << status_text();
    // A catalogue failure: the DDL message, then the engine's error.
    EXPECT_EQ(
        error_of([&] { DYN_catalogue_step(131, [&] { DYN_next_generator_value(context(), "NO_SUCH_GENERATOR"); }); }),
        qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(131)) << status_text();
    EXPECT_EQ(status_codes(), (std::vector<QEL_STATUS>{qel_no_meta_update, qel_random, qel_gennotdef}));
    EXPECT_NE(status_text().find("NO_SUCH_GENERATOR"), std::string::npos) << status_text();
}

// A column store that fails inside a table's definition: the column's
// message (23), not the table's (24), and the store's cause after it.
TEST_F(DdlExecutorTest, AFailingColumnInsideATableReportsItsOwnMessage) {
    Dyn dyn;
    dyn.begin().verb(vtd__dyn_def_rel, "T");
    for (int twice = 0; twice < 2; ++twice)
        dyn.verb(vtd__dyn_def_local_fld, "A").verb(vtd__dyn_fld_source, "RDB$RELATION_NAME").end();
    dyn.end().end();
    ASSERT_EQ(ddl(dyn), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(23)) << status_text();
    EXPECT_GT(status_codes().size(), 2u) << status_text();
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$RELATION_NAME"}, "RDB$RELATION_NAME", "T"), Rows{});
}

TEST_F(DdlExecutorTest, TheVectorStaysWithinTwentyWordsDroppingWholeErrors) {
    // Causes of 4 words each (a code and one string): 6 words of the DDL
    // error leave room for three of them and the end marker.
    for (const int causes : {1, 3, 4, 6}) {
        QEL_STATUS* vector = status();
        int used = 0;
        vector[used++] = STATUS_ARG_CODE;
        vector[used++] = qel_gennotdef;
        vector[used++] = STATUS_ARG_STRING;
        vector[used++] = STATUS_word("G0");
        for (int i = 1; i < causes && used + 4 < QEL_STATUS_LENGTH; ++i) {
            vector[used++] = STATUS_ARG_CODE;
            vector[used++] = qel_relnotdef;
            vector[used++] = STATUS_ARG_STRING;
            vector[used++] = STATUS_word("R");
        }
        vector[used] = STATUS_ARG_END;
        DYN_post_error(true, 131);
        EXPECT_LE(vector_words(), QEL_STATUS_LENGTH) << causes;
        const std::vector<QEL_STATUS> codes = status_codes();
        ASSERT_GE(codes.size(), 3u) << causes;
        EXPECT_EQ(codes[0], qel_no_meta_update);
        EXPECT_EQ(codes[1], qel_random);
        EXPECT_EQ(codes[2], qel_gennotdef);
        EXPECT_EQ(codes.size(), 2u + static_cast<size_t>(std::min(causes, 3))) << causes;
        // Every error kept has its argument.
        EXPECT_EQ(vector_words(), 6 + 4 * std::min(causes, 3) + 1) << causes;
    }
}

}  // namespace
}  // namespace Kolvane::test
