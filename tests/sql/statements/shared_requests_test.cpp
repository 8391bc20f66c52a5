// shared_requests_test.cpp: the compiled requests that every attachment of
// a database shares (procedure bodies, trigger requests, the engine's
// cached catalogue reads) outlive the attachment that compiled or last ran
// them.  Attachment A compiles and runs, B attaches, A detaches, B runs and
// detaches last: every shared request is owned by a live attachment or by
// none at each step, and the final detach releases them all.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/entry/attach/database_list.h"
#include "engine/requests/catalogue/procedure_cache.h"
#include "engine/requests/compiler/compiled_request.h"
#include "engine/shared/objects/metadata_records.h"
#include "tests/sql/statements/api_fixture.h"

namespace Kolvane::test {
namespace {

// The objects every case runs; made once by the fixture's attachment.
const char* const kDefinitions[] = {
    "CREATE TABLE NUMS (A INTEGER)",
    "INSERT INTO NUMS VALUES (3)",
    "INSERT INTO NUMS VALUES (1)",
    "INSERT INTO NUMS VALUES (2)",
    "CREATE PROCEDURE SORTED RETURNS (A INTEGER) AS "
    "BEGIN FOR SELECT DISTINCT A FROM NUMS INTO :A DO SUSPEND; END",
    "CREATE PROCEDURE TOTAL RETURNS (T INTEGER) AS DECLARE VARIABLE X INTEGER; "
    "BEGIN T = 0; FOR SELECT A FROM SORTED INTO :X DO T = T + X; SUSPEND; END",
    "CREATE TABLE LOG_ROWS (A INTEGER, B INTEGER)",
    "CREATE PROCEDURE ADD_ROW (V INTEGER) AS BEGIN INSERT INTO LOG_ROWS (A) VALUES (:V); END",
    "CREATE TRIGGER LOG_ROWS_BI FOR LOG_ROWS BEFORE INSERT AS DECLARE VARIABLE M INTEGER; "
    "BEGIN FOR SELECT DISTINCT A FROM NUMS INTO :M DO NEW.B = NEW.A * 10 + M; END",
};

class SharedRequestsTest : public SqlApiTest {
protected:
    SharedRequestsTest() : file_(root_.path("api.kdb")) {
        for (const char* definition : kDefinitions)
            run_committed(db_, definition);
        // The fixture's attachment goes: A and B of each case are the only
        // ones, and B's detach is the database's last.
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(qel_rollback_transaction(local, transaction_), 0) << status_vector_text(local);
        EXPECT_EQ(qel_detach_database(local, &db_), 0) << status_vector_text(local);
    }

    qel_db_handle attach() {
        qel_db_handle db = 0;
        const std::string dpb = login_block();
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(qel_attach_database(local, 0, file_.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data()),
                  0)
            << status_vector_text(local);
        return db;
    }
    void detach(qel_db_handle& db) {
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(qel_detach_database(local, &db), 0) << status_vector_text(local);
    }

    // Runs one statement without rows in a transaction of its own, committed.
    void run_committed(qel_db_handle& db, const std::string& sql) {
        qel_tr_handle transaction = 0;
        ASSERT_EQ(qel_start_transaction(status_, &transaction, 1, &db, 0, nullptr), 0) << text();
        EXPECT_EQ(qel_dsql_execute_immediate_msg(status_, &db, &transaction, static_cast<uint16_t>(sql.size()),
                                                 sql.data(), 3, 0, nullptr, 0, 0, nullptr),
                  0)
            << sql << ": " << text();
        EXPECT_EQ(qel_commit_transaction(status_, &transaction), 0) << text();
    }

    // The rows of a one-column integer query, "v;v", in a transaction of
    // its own.
    std::string rows_on(qel_db_handle& db, const std::string& sql) {
        qel_tr_handle transaction = 0;
        qel_stmt_handle statement = 0;
        EXPECT_EQ(qel_start_transaction(status_, &transaction, 1, &db, 0, nullptr), 0) << text();
        EXPECT_EQ(qel_dsql_allocate_statement(status_, &db, &statement), 0) << text();
        EXPECT_EQ(qel_dsql_prepare_msg(status_, &transaction, &statement, static_cast<uint16_t>(sql.size()),
                                       sql.data(), 3, 0, nullptr, 0, nullptr),
                  0)
            << sql << ": " << text();
        EXPECT_EQ(qel_dsql_execute_m(status_, &transaction, &statement, 0, nullptr, 0, 0, nullptr), 0) << text();
        ClientMessage row({{blr_long}});
        std::string out;
        while (qel_dsql_fetch_msg(status_, &statement, row.blr_length(), row.blr(), 0, row.length(), row.data()) ==
               0)
            out += (out.empty() ? "" : ";") + row.row();
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        qel_dsql_free_statement(local, &statement, QEL_DSQL_DROP);
        EXPECT_EQ(qel_commit_transaction(status_, &transaction), 0) << text();
        return out;
    }

    // Every request the database's attachments share, with its instances,
    // is owned by one of the attachments still there or by none.
    static void expect_owners_alive(const std::string& when) {
        DatabaseRecord* database = ENG_first_database();
        ASSERT_NE(database, nullptr) << when;
        std::set<const AttachmentRecord*> live;
        for (const AttachmentRecord* attachment = database->attachments; attachment; attachment = attachment->next)
            live.insert(attachment);
        int shared = 0;
        auto check = [&](const KEX_REQ* request, const std::string& what) {
            if (!request)
                return;
            ++shared;
            EXPECT_TRUE(!request->attachment || live.count(request->attachment)) << when << ": " << what;
            if (const RequestVector<KEX_REQ>* instances = request->instances)
                for (uint32_t level = 1; level < instances->count; ++level)
                    if (const KEX_REQ* instance = instances->items[level]) {
                        EXPECT_TRUE(!instance->attachment || live.count(instance->attachment))
                            << when << ": " << what << " at level " << level;
                    }
        };
        for (uint32_t i = 0; database->procedures && i < database->procedures->count; ++i)
            if (const ProcedureBlock* procedure = database->procedures->procedures[i])
                check(procedure->request, "the body of " + std::string(procedure->name ? procedure->name->view() : ""));
        for (uint32_t i = 0; database->relations && i < database->relations->count; ++i) {
            const RelationBlock* relation = database->relations->relations[i];
            if (!relation)
                continue;
            for (const TriggerList* list : {relation->pre_store, relation->post_store, relation->pre_modify,
                                            relation->post_modify, relation->pre_erase, relation->post_erase})
                for (uint32_t k = 0; list && k < list->count; ++k)
                    check(list->entries[k].request, "a trigger of relation " + std::to_string(i));
        }
        for (uint32_t i = 0; i < kDbbInternalRequestSlots; ++i)
            check(database->internal_requests[i], "internal request " + std::to_string(i));
        for (uint32_t i = 0; i < kDbbDdlRequestSlots; ++i)
            check(database->ddl_requests[i], "DDL request " + std::to_string(i));
        EXPECT_GT(shared, 0) << when;
    }

    const std::string file_;
};

TEST_F(SharedRequestsTest, RequestsCompiledByAnAttachmentThatEndedServeTheNextOne) {
    struct Case {
        const char* what;
        const char* action;  // run first (none: empty)
        const char* query;   // then read back
        const char* by_a;    // its rows for A, then for B
        const char* by_b;
    };
    const Case cases[] = {
        {"a selectable procedure whose body sorts", "", "SELECT A FROM SORTED", "1;2;3", "1;2;3"},
        {"a procedure that selects from another", "", "SELECT T FROM TOTAL", "6", "6"},
        {"an executed procedure whose insert fires a trigger that sorts", "EXECUTE PROCEDURE ADD_ROW 4",
         "SELECT B FROM LOG_ROWS", "43", "43;43"},
        {"a trigger fired by a statement", "INSERT INTO LOG_ROWS (A) VALUES (5)", "SELECT SUM(B) FROM LOG_ROWS",
         "139", "192"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        qel_db_handle a = attach();
        if (*one.action)
            run_committed(a, one.action);
        EXPECT_EQ(rows_on(a, one.query), one.by_a);
        qel_db_handle b = attach();
        detach(a);
        expect_owners_alive("after A detached");
        if (*one.action)
            run_committed(b, one.action);
        EXPECT_EQ(rows_on(b, one.query), one.by_b);
        expect_owners_alive("after B ran");
        // The database's last detach frees every shared request.
        detach(b);
        EXPECT_EQ(ENG_first_database(), nullptr);
    }
}

// B attaches before A has run anything and does nothing itself: what A
// compiled and ran stays for the database, owned by nobody, until B's
// detach releases it.
TEST_F(SharedRequestsTest, AnAttachmentThatNeverRanTheRequestsDetachesLast) {
    qel_db_handle b = attach();
    qel_db_handle a = attach();
    run_committed(a, "EXECUTE PROCEDURE ADD_ROW 1");
    EXPECT_EQ(rows_on(a, "SELECT T FROM TOTAL"), "6");
    detach(a);
    expect_owners_alive("after A detached");
    detach(b);
    EXPECT_EQ(ENG_first_database(), nullptr);
}

}  // namespace
}  // namespace Kolvane::test
