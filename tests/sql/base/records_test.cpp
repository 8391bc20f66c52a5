// records_test.cpp: the SQL layer's life with its databases (one record per
// API handle, the last detach stopping the layer), statement handles that
// refuse a second free, orphaned dependants, cursors closed by the end of
// their transaction, and the ignored results of the closing calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/errors/exceptions.h"
#include "common/threads/scheduler.h"
#include "qvapi.h"
#include "sql/base/api_calls.h"
#include "sql/base/keywords.h"
#include "sql/base/records.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_pools.h"
#include "sql/base/symbols.h"
#include "tests/sql/sql_fixture.h"
#include "tests/support/status_codes.h"

namespace Kolvane {
namespace {

using test::status_codes;

// Public API routines standing in for the ones the dispatcher does not
// serve yet, answering as a test tells them and counting their calls.
struct FakeApi {
    static inline std::atomic<int> releases{0}, unwinds{0}, closes{0}, infos{0};
    static inline QEL_LONG answer = 0;  // what release, unwind and close answer
    static inline bool info_fails = false;
    static inline SqlTransactionCleanup transaction_cleanup = nullptr;

    static void reply(QEL_STATUS* status) {
        status[0] = 1;
        status[1] = answer;
        status[2] = 0;
    }
    static QEL_LONG release(QEL_STATUS* status, qel_req_handle* request) {
        ++releases;
        reply(status);
        *request = 0;
        return answer;
    }
    static QEL_LONG unwind(QEL_STATUS* status, qel_req_handle*, uint16_t) {
        ++unwinds;
        reply(status);
        return answer;
    }
    static QEL_LONG close(QEL_STATUS* status, qel_blob_handle* blob) {
        ++closes;
        reply(status);
        *blob = 0;
        return answer;
    }
    static QEL_LONG info(QEL_STATUS* status, qel_db_handle* database, int16_t items_length, const char* items,
                         int16_t length, char* buffer) {
        ++infos;
        if (!info_fails)
            return qel_database_info(status, database, items_length, items, length, buffer);
        status[0] = 1;
        status[1] = qel_bad_db_handle;
        status[2] = 0;
        return qel_bad_db_handle;
    }
    static QEL_LONG register_cleanup(QEL_STATUS* status, qel_tr_handle*, SqlTransactionCleanup routine, void*) {
        transaction_cleanup = routine;
        status[0] = 1;
        status[1] = 0;
        status[2] = 0;
        return 0;
    }
};

class SqlRecords : public test::SqlLayerTest {
protected:
    SqlRecords() {
        FakeApi::releases = FakeApi::unwinds = FakeApi::closes = FakeApi::infos = 0;
        FakeApi::answer = 0;
        FakeApi::info_fails = false;
        FakeApi::transaction_cleanup = nullptr;
        before_ = SQL_install_api(
            {FakeApi::info, nullptr, FakeApi::register_cleanup, FakeApi::release, FakeApi::unwind, FakeApi::close});
    }
    ~SqlRecords() override { SQL_install_api(before_); }

    // A throwing layer call -> the codes of the vector it left.
    template <typename Call>
    std::vector<QEL_STATUS> refused(Call call) {
        std::memset(status_, 0, sizeof status_);
        try {
            call();
        } catch (const status_exception&) {
            return status_codes(status_);
        }
        ADD_FAILURE() << "the call was not refused";
        return {};
    }

    SqlApiCalls before_{};
};

TEST_F(SqlRecords, OneSqlDatabasePerApiHandle) {
    qel_db_handle first = create("a.kdb");
    qel_db_handle second = attach("a.kdb");
    qel_db_handle other = create("b.kdb");
    ASSERT_TRUE(first && second && other);

    SqlDatabase* record = find_sql_database(variable(first));
    ASSERT_NE(record, nullptr);
    // Two statements on one handle share it; a second handle to the same
    // file has its own (and its own catalogue cache).
    EXPECT_EQ(find_sql_database(variable(first)), record);
    SqlDatabase* again = find_sql_database(variable(second));
    EXPECT_NE(again, record);
    EXPECT_NE(find_sql_database(variable(other)), record);
    EXPECT_EQ(DSQL_database_count(), 3);
    EXPECT_EQ(record->handle, first);
    // What the first information call told: a current on-disk structure,
    // a database that can be written, the attachment's character set.
    EXPECT_EQ(record->flags & (SQL_DB_OLD_STRUCTURE | SQL_DB_READ_ONLY), 0);
    EXPECT_NE(record->charset, kSqlNoAttachmentCharset);
    EXPECT_EQ(FakeApi::infos, 3);
}

TEST_F(SqlRecords, ADatabaseWhoseInformationFailsIsServedWithDefaults) {
    qel_db_handle db = create("a.kdb");
    FakeApi::info_fails = true;
    SqlDatabase* record = find_sql_database(variable(db));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->flags, SQL_DB_OLD_STRUCTURE);
    EXPECT_EQ(record->dialect, 0);
    EXPECT_EQ(record->charset, 0);
    // The caller's vector does not carry the failure of a call the layer
    // made for itself.
    EXPECT_EQ(status_[1], 0);
}

TEST_F(SqlRecords, TheLastDetachStopsTheLayerAndTheNextCallStartsItAfresh) {
    qel_db_handle first = create("a.kdb");
    qel_db_handle second = create("b.kdb");
    SqlDatabase* record = find_sql_database(variable(first));
    find_sql_database(variable(second));
    ASSERT_TRUE(DSQL_layer_started());
    call_.get()->default_pool = record->pool;
    SYMBOL_new(record, "C1", 2, SqlSymbolType::cursor, nullptr);
    ASSERT_NE(HSHD_find_symbol(record, "C1", 2, SqlSymbolType::cursor, 1), nullptr);

    EXPECT_EQ(detach(variable(first)), 0);
    EXPECT_TRUE(DSQL_layer_started());
    EXPECT_EQ(DSQL_database_count(), 1);
    EXPECT_EQ(detach(variable(second)), 0);
    EXPECT_FALSE(DSQL_layer_started());
    EXPECT_FALSE(ALLD_started());
    EXPECT_FALSE(HSHD_table_exists());

    // Started again: an empty table with the keywords loaded anew.
    EXPECT_EQ(find_sql_database(nullptr), nullptr);
    EXPECT_TRUE(DSQL_layer_started());
    EXPECT_EQ(DSQL_database_count(), 0);
    EXPECT_NE(HSHD_find_symbol(nullptr, "SELECT", 6, SqlSymbolType::keyword, 1), nullptr);
    EXPECT_EQ(HSHD_find_symbol(nullptr, "C1", 2, SqlSymbolType::cursor, 1), nullptr);
}

TEST_F(SqlRecords, AStatementFreedTwiceIsRefusedNotFreedAgain) {
    qel_db_handle db = create("a.kdb");
    SqlDatabase* record = find_sql_database(variable(db));
    const uint32_t handle = DSQL_new_statement(record)->handle;
    const int pools = ALLD_pool_count();
    DSQL_drop_statement(handle);
    EXPECT_EQ(ALLD_pool_count(), pools - 1);
    EXPECT_EQ(DSQL_find_statement(handle), nullptr);

    const std::vector<QEL_STATUS> expected = {qel_dsql_error, qel_sqlerr, qel_dsql_stmt_handle};
    EXPECT_EQ(refused([&] { DSQL_drop_statement(handle); }), expected);
    // The slot made again for a new statement does not make the old value
    // good again.
    const uint32_t next = DSQL_new_statement(record)->handle;
    EXPECT_NE(next, handle);
    EXPECT_EQ(refused([&] { DSQL_drop_statement(handle); }), expected);
    EXPECT_NE(DSQL_find_statement(next), nullptr);
    EXPECT_EQ(refused([&] { DSQL_drop_statement(0); }), expected);
    EXPECT_EQ(refused([&] { DSQL_drop_statement(0xFFFFFFFFu); }), expected);
}

TEST_F(SqlRecords, StatementsDieWithTheirDatabaseAndTheLayer) {
    qel_db_handle first = create("a.kdb");
    qel_db_handle second = create("b.kdb");
    SqlDatabase* one = find_sql_database(variable(first));
    SqlDatabase* two = find_sql_database(variable(second));
    SqlStatement* on_first = DSQL_new_statement(one);
    on_first->request = 41;
    const uint32_t of_first = on_first->handle;
    const uint32_t of_second = DSQL_new_statement(two)->handle;

    ASSERT_EQ(detach(variable(first)), 0);
    EXPECT_EQ(DSQL_find_statement(of_first), nullptr);
    EXPECT_EQ(FakeApi::releases, 1);
    EXPECT_NE(DSQL_find_statement(of_second), nullptr);
    ASSERT_EQ(detach(variable(second)), 0);
    EXPECT_EQ(DSQL_find_statement(of_second), nullptr);
}

TEST_F(SqlRecords, ReleasingAParentLeavesItsDependantsOrphanedButValid) {
    qel_db_handle db = create("a.kdb");
    SqlDatabase* record = find_sql_database(variable(db));
    SqlStatement* cursor = DSQL_new_statement(record);
    SqlStatement* update = DSQL_new_statement(record);
    SqlStatement* other = DSQL_new_statement(record);
    for (SqlStatement* dependant : {update, other}) {
        dependant->parent = cursor;
        dependant->sibling = cursor->dependants;
        cursor->dependants = dependant;
        dependant->request = 7;
    }
    cursor->request = 5;
    const uint32_t update_handle = update->handle;

    DSQL_drop_statement(cursor->handle);
    EXPECT_EQ(DSQL_find_statement(update_handle), update);
    for (SqlStatement* dependant : {update, other}) {
        EXPECT_TRUE(dependant->flags & SQL_STMT_ORPHAN);
        EXPECT_EQ(dependant->parent, nullptr);
        EXPECT_EQ(dependant->request, 0u);
    }
    EXPECT_EQ(FakeApi::releases, 3);
    // An orphan is dropped like any statement.
    DSQL_drop_statement(update_handle);
    EXPECT_EQ(DSQL_find_statement(update_handle), nullptr);
}

TEST_F(SqlRecords, EndingATransactionClosesItsCursorsOnly) {
    qel_db_handle db = create("a.kdb");
    SqlDatabase* record = find_sql_database(variable(db));
    qel_tr_handle ending = 7, staying = 8;
    std::vector<SqlStatement*> cursors;
    for (qel_tr_handle* transaction : {&ending, &ending, &staying}) {
        SqlStatement* statement = DSQL_new_statement(record);
        statement->request = 3;
        DSQL_open_cursor(statement, transaction);
        cursors.push_back(statement);
    }
    ASSERT_EQ(FakeApi::transaction_cleanup, close_cursors_of_transaction);
    EXPECT_EQ(DSQL_open_cursor_count(), 3);

    // As the dispatcher calls it: outside the scheduler.
    FakeApi::transaction_cleanup(ending, nullptr);
    EXPECT_EQ(DSQL_open_cursor_count(), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cursors[i]->flags & SQL_STMT_CURSOR_OPEN, 0);
        EXPECT_EQ(cursors[i]->open_cursor, nullptr);
    }
    EXPECT_TRUE(cursors[2]->flags & SQL_STMT_CURSOR_OPEN);
    EXPECT_EQ(FakeApi::unwinds, 2);
}

// The results of closing, unwinding and releasing are ignored, but every
// failure among them is counted.
TEST_F(SqlRecords, IgnoredFailuresOfClosingCallsAreCounted) {
    struct Case {
        const char* name;
        int32_t type;
        bool open;
        SqlIgnoredCall counted;
    };
    const Case cases[] = {
        {"unwind of an open cursor", static_cast<int32_t>(SqlStatementType::STMT_SELECT), true,
         SqlIgnoredCall::unwind_request},
        {"close of a segment cursor's blob", static_cast<int32_t>(SqlStatementType::STMT_GET_SEGMENT), true,
         SqlIgnoredCall::close_blob},
        {"release of the request", static_cast<int32_t>(SqlStatementType::STMT_INSERT), false,
         SqlIgnoredCall::release_request},
    };
    qel_db_handle db = create("a.kdb");
    SqlDatabase* record = find_sql_database(variable(db));
    qel_tr_handle transaction = 9;
    for (QEL_LONG answer : {QEL_LONG{0}, QEL_LONG{qel_bad_req_handle}}) {
        FakeApi::answer = answer;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SqlStatement* statement = DSQL_new_statement(record);
            statement->type = c.type;
            statement->request = 11;
            if (c.open)
                DSQL_open_cursor(statement, &transaction);
            const uint64_t before = SQL_ignored_failures(c.counted);
            std::memset(status_, 0, sizeof status_);
            DSQL_drop_statement(statement->handle);
            EXPECT_EQ(SQL_ignored_failures(c.counted) - before, answer ? 1u : 0u);
            EXPECT_EQ(status_[1], 0);  // the caller's vector never hears of it
        }
    }
}

TEST_F(SqlRecords, CleanupWithAnArgumentIsAMisuse) {
    qel_db_handle db = create("a.kdb");
    find_sql_database(variable(db));
    int argument = 1;
    EXPECT_THROW(cleanup_database(variable(db), &argument), fatal_exception);
    EXPECT_EQ(DSQL_database_count(), 1);
}

// Entry points run inside the scheduler: the layer leaves it before it
// takes the database-list lock, so threads that hold the lock and threads
// that hold the engine never wait on each other.
TEST_F(SqlRecords, ThreadsInsideTheSchedulerShareOneRecordPerHandle) {
    qel_db_handle db = create("a.kdb");
    qel_db_handle* handle = variable(db);
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<SqlDatabase*> seen(kThreads * kRounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            SqlCallContext call(status);
            for (int i = 0; i < kRounds; ++i) {
                EngineEntryGuard engine;
                seen[t * kRounds + i] = find_sql_database(handle);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (SqlDatabase* record : seen)
        EXPECT_EQ(record, seen[0]);
    EXPECT_EQ(DSQL_database_count(), 1);
}

// A database's cleanup, which the dispatcher runs outside the scheduler
// when a detach ends, enters the scheduler before it takes the list lock,
// the order every other user of the lock keeps: attach, use and detach
// on one thread while others look their database up inside the scheduler.
TEST_F(SqlRecords, DetachesRaceLookupsWithoutWaitingOnEachOther) {
    qel_db_handle steady = create("steady.kdb");
    qel_db_handle* steady_variable = variable(steady);
    constexpr int kRounds = 12;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> lookups{0};
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            SqlCallContext call(status);
            while (!done) {
                EngineEntryGuard engine;
                if (find_sql_database(steady_variable))
                    ++lookups;
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        qel_db_handle db = attach("steady.kdb");
        {
            EngineEntryGuard engine;
            EXPECT_NE(find_sql_database(variable(db)), nullptr);
        }
        EXPECT_EQ(detach(variable(db)), 0);
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(DSQL_database_count(), 1);
}

TEST(SqlStatementTypes, ReportedValues) {
    const std::pair<SqlStatementType, int32_t> table[] = {
        {SqlStatementType::STMT_SELECT, 1},          {SqlStatementType::STMT_SELECT_FOR_UPDATE, 12},
        {SqlStatementType::STMT_UPDATE_CURSOR, 3},   {SqlStatementType::STMT_DELETE_CURSOR, 4},
        {SqlStatementType::STMT_EMBEDDED_SELECT, 1}, {SqlStatementType::STMT_COMMIT_RETAINING, 10},
        {SqlStatementType::STMT_SAVEPOINT, 14},      {SqlStatementType::STMT_DDL, 5},
    };
    for (const auto& [type, reported] : table)
        EXPECT_EQ(SQL_reported_statement_type(static_cast<int32_t>(type)), reported);
    EXPECT_EQ(SQL_reported_statement_type(18), 0);
    EXPECT_EQ(SQL_reported_statement_type(-1), 0);
}

}  // namespace
}  // namespace Kolvane
