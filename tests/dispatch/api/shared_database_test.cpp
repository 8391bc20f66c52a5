// shared_database_test.cpp: one database used by two processes at once:
// what one commits (rows, new tables, the pages and numbers they take) the
// other reads, and each then allocates pages and numbers of its own without
// taking those the other holds.  The second process is this program run
// again (child_process.h), attached to the same file with the same lock
// table.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/dispatch/api/api_root.h"
#include "tests/dispatch/api/objects_fixture.h"
#include "tests/support/child_process.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::operator+;

Bytes dyn_text(uint8_t code, std::string_view text) {
    return Bytes{code} + test::word_bytes(static_cast<int>(text.size())) + Bytes(text.begin(), text.end());
}
Bytes dyn_number(uint8_t code, uint8_t value) { return Bytes{code, 1, 0, value}; }

// Table `name` with the one column N INTEGER.
Bytes table_dyn(const std::string& name) {
    return Bytes{vtd__dyn_version_1, vtd__dyn_begin} + dyn_text(vtd__dyn_def_rel, name) +
           dyn_number(vtd__dyn_rel_sql_protection, 1) + dyn_text(vtd__dyn_def_sql_fld, "N") +
           dyn_number(vtd__dyn_fld_type, blr_long) + Bytes{vtd__dyn_end, vtd__dyn_end, vtd__dyn_end, vtd__dyn_eoc};
}

// Adds the column M INTEGER to table `name`: its rows stored afterwards
// have a new record format.
Bytes add_column_dyn(const std::string& name) {
    return Bytes{vtd__dyn_version_1, vtd__dyn_begin} + dyn_text(vtd__dyn_mod_rel, name) +
           dyn_text(vtd__dyn_def_sql_fld, "M") + dyn_number(vtd__dyn_fld_type, blr_long) +
           Bytes{vtd__dyn_end, vtd__dyn_end, vtd__dyn_end, vtd__dyn_eoc};
}

// Stores one row into `table`, N from message 0 (a long).
Bytes store_blr(const std::string& table) {
    return Bytes{blr_version5, blr_begin, blr_message, 0, 1, 0, blr_long, 0, blr_store, blr_relation} +
           test::name_bytes(table) + Bytes{0, blr_assignment, blr_parameter, 0, 0, 0, blr_field, 0} +
           test::name_bytes("N") + Bytes{blr_end, blr_eoc};
}

// The work either process does on its attachment, each in a transaction
// of its own that it commits: -> 0 or the failing call's code.
QEL_LONG store_rows(QEL_STATUS* status, qel_db_handle* db, const std::string& table, int32_t first, int rows) {
    qel_tr_handle transaction = 0;
    QEL_LONG code = qel_start_transaction(status, &transaction, 1, db, 0, nullptr);
    const Bytes blr = store_blr(table);
    for (int i = 0; !code && i < rows; ++i) {
        const int32_t value = first + i;
        code = qel_transact_request(status, db, &transaction, test::size16(blr), test::chars(blr), sizeof value,
                                    reinterpret_cast<const char*>(&value), 0, nullptr);
    }
    if (!code)
        code = qel_commit_transaction(status, &transaction);
    if (code && transaction)
        qel_rollback_transaction(nullptr, &transaction);
    return code;
}

// Runs dyn in a transaction of its own -> 0 or the failing call's code.
QEL_LONG run_ddl(QEL_STATUS* status, qel_db_handle* db, const Bytes& dyn) {
    qel_tr_handle transaction = 0;
    QEL_LONG code = qel_start_transaction(status, &transaction, 1, db, 0, nullptr);
    if (!code)
        code = qel_ddl(status, db, &transaction, static_cast<int16_t>(dyn.size()), test::chars(dyn));
    if (!code)
        code = qel_commit_transaction(status, &transaction);
    if (code && transaction)
        qel_rollback_transaction(nullptr, &transaction);
    return code;
}

// -> the number of rows of `table`, or -1 - code on a failure.
long long count_rows(QEL_STATUS* status, qel_db_handle* db, const std::string& table) {
    qel_tr_handle transaction = 0;
    qel_req_handle request = 0;
    const Bytes blr = test::count_blr(table);
    int32_t count = 0;
    QEL_LONG code = qel_start_transaction(status, &transaction, 1, db, 0, nullptr);
    if (!code)
        code = qel_compile_request(status, db, &request, test::size16(blr), test::chars(blr));
    if (!code)
        code = qel_start_request(status, &request, &transaction, 0);
    if (!code)
        code = qel_receive(status, &request, 0, sizeof count, &count, 0);
    const QEL_STATUS failure = status[1];
    if (request)
        qel_release_request(nullptr, &request);
    if (!code)
        code = qel_commit_transaction(status, &transaction);
    if (code) {
        if (transaction)
            qel_rollback_transaction(nullptr, &transaction);
        return -1 - static_cast<long long>(failure ? failure : status[1]);
    }
    return count;
}

// The child: obeys "attach FILE", "store TABLE FIRST ROWS", "table NAME",
// "alter NAME", "count TABLE" and "exit", answering each with one line.
TEST(SharedDatabaseChild, DISABLED_Worker) {
    if (!test::child_open_pipes())
        GTEST_SKIP();
    test::ApiRoot root;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db = 0;
    const test::Dpb login = test::Dpb().sysdba();
    std::string line;
    while (test::child_read_command(line)) {
        std::istringstream words(line);
        std::string verb, name;
        words >> verb >> name;
        if (verb == "attach") {
            const QEL_LONG code = qel_attach_database(status, 0, name.c_str(), &db,
                                                      static_cast<int16_t>(login.bytes().size()),
                                                      reinterpret_cast<const char*>(login.bytes().data()));
            test::child_reply("attached " + std::to_string(code));
        } else if (verb == "store") {
            int32_t first = 0;
            int rows = 0;
            words >> first >> rows;
            test::child_reply("stored " + std::to_string(store_rows(status, &db, name, first, rows)) + " " +
                              std::to_string(status[1]));
        } else if (verb == "table") {
            test::child_reply("created " + std::to_string(run_ddl(status, &db, table_dyn(name))) + " " +
                              std::to_string(status[1]));
        } else if (verb == "alter") {
            test::child_reply("altered " + std::to_string(run_ddl(status, &db, add_column_dyn(name))) + " " +
                              std::to_string(status[1]));
        } else if (verb == "count") {
            test::child_reply("count " + std::to_string(count_rows(status, &db, name)));
        } else if (verb == "exit") {
            test::child_reply("detached " + std::to_string(qel_detach_database(status, &db)));
            return;
        }
    }
}

// One step of a case: which process does what.
struct Step {
    bool child;          // the child does it, else the parent
    std::string action;  // "store", "table", "alter" or "count"
    std::string table;
    int rows;  // store: rows to store; count: rows expected
};

struct SharedCase {
    const char* name;
    std::vector<Step> steps;
};

class SharedDatabase : public test::ObjectsTest, public ::testing::WithParamInterface<SharedCase> {
protected:
    // Every text of the status vector, for a failure's message.
    std::string full_text() {
        std::string text;
        const QEL_STATUS* cursor = status();
        char line[512];
        while (vtd__status_text(line, sizeof line, &cursor) > 0)
            text += std::string(line) + "; ";
        return text;
    }

    SharedDatabase() { ddl(table_dyn("T")); }

    void parent_step(const Step& step, int32_t first) {
        if (step.action == "store")
            EXPECT_EQ(store_rows(status(), &db_, step.table, first, step.rows), 0) << status_text();
        else if (step.action == "table")
            EXPECT_EQ(run_ddl(status(), &db_, table_dyn(step.table)), 0) << status_text();
        else if (step.action == "alter")
            EXPECT_EQ(run_ddl(status(), &db_, add_column_dyn(step.table)), 0) << status_text();
        else
            EXPECT_EQ(count_rows(status(), &db_, step.table), step.rows)
                << "parent's count of " << step.table << ": " << full_text();
    }

    void child_step(test::ChildProcess& child, const Step& step, int32_t first) {
        if (step.action == "store") {
            child.send("store " + step.table + " " + std::to_string(first) + " " + std::to_string(step.rows));
            EXPECT_EQ(child.read_line(), "stored 0 0");
        } else if (step.action == "table") {
            child.send("table " + step.table);
            EXPECT_EQ(child.read_line(), "created 0 0");
        } else if (step.action == "alter") {
            child.send("alter " + step.table);
            EXPECT_EQ(child.read_line(), "altered 0 0");
        } else {
            child.send("count " + step.table);
            EXPECT_EQ(child.read_line(), "count " + std::to_string(step.rows)) << "child's count of " << step.table;
        }
    }
};

TEST_P(SharedDatabase, EachProcessSeesWhatTheOtherCommittedAndAllocatesAroundIt) {
    // The parent has used the database (its cache holds the header, the
    // inventory pages and T's pages) before the child comes.
    EXPECT_EQ(store_rows(status(), &db_, "T", 0, 1), 0) << status_text();
    test::ChildProcess child("SharedDatabaseChild.DISABLED_Worker", {child_root()});
    child.send("attach " + path("objects.kdb"));
    ASSERT_EQ(child.read_line(), "attached 0");

    int32_t first = 1000;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE((step.child ? "child " : "parent ") + step.action + " " + step.table);
        if (step.child)
            child_step(child, step, first);
        else
            parent_step(step, first);
        first += 1000;
        if (HasFailure())
            break;
    }

    child.send("exit");
    EXPECT_EQ(child.read_line(), "detached 0");
    EXPECT_TRUE(child.exited_cleanly());
}

constexpr bool kChild = true;
constexpr bool kParent = false;

INSTANTIATE_TEST_SUITE_P(Cases, SharedDatabase,
                         ::testing::Values(
                             // The row goes onto T's data page the parent holds in its cache;
                             // the parent reads it there, then changes the page itself.
                             SharedCase{"DataPageBothWrite",
                                        {{kChild, "store", "T", 1},
                                         {kParent, "count", "T", 2},
                                         {kParent, "store", "T", 1},
                                         {kChild, "count", "T", 3}}},
                             // The child's table takes pages from the inventory page; the
                             // parent's later allocations (rows, a table by DDL, its rows) must
                             // pass over them, and the child's next ones over the parent's.
                             SharedCase{"PagesTakenByTheOther",
                                        {{kChild, "table", "U", 0},
                                         {kChild, "store", "U", 40},
                                         {kParent, "store", "T", 40},
                                         {kParent, "table", "V", 0},
                                         {kParent, "store", "V", 40},
                                         {kParent, "count", "V", 40},
                                         {kParent, "count", "T", 41},
                                         {kChild, "store", "U", 40},
                                         {kChild, "count", "U", 80}}},
                             // Every commit takes a number from the header page and sets its
                             // state on the inventory page; the turns alternate so that each
                             // process starts right after the other committed.
                             SharedCase{"NumbersAndStatesInTurn",
                                        {{kChild, "store", "T", 1},
                                         {kParent, "store", "T", 1},
                                         {kChild, "store", "T", 1},
                                         {kParent, "store", "T", 1},
                                         {kChild, "count", "T", 5},
                                         {kParent, "count", "T", 5},
                                         {kChild, "store", "T", 1},
                                         {kParent, "count", "T", 6}}},
                             // The child's DDL writes record formats the parent never had in
                             // memory: a new table's first and a second one of T, made before
                             // the child came.  The parent reads the child's rows of both.
                             SharedCase{"FormatsWrittenByTheOther",
                                        {{kChild, "table", "W", 0},
                                         {kChild, "store", "W", 3},
                                         {kChild, "alter", "T", 0},
                                         {kChild, "store", "T", 2},
                                         {kParent, "count", "W", 3},
                                         {kParent, "count", "T", 3},
                                         {kParent, "store", "T", 1},
                                         {kChild, "count", "T", 4}}}),
                         [](const ::testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Kolvane
