// acceptance_test.cpp: the acceptance data file run start to end through the
// public API, from its CREATE DATABASE on; then run again in a child process
// killed with SIGKILL at a random statement, the database it left reopened
// with a full validation and compared with what the statements the child
// finished had committed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/validation/validation.h"
#include "qvapi.h"
#include "sql/base/records.h"
#include "tests/dispatch/api/api_root.h"
#include "tests/sql/logic/logic_file.h"
#include "tests/sql/logic/logic_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace Kolvane::test {
namespace {

// The file and the database its CREATE DATABASE makes in the root.
constexpr const char* kFile = "acceptance.test";
constexpr const char* kDatabase = "acceptance.kdb";

// Kill rounds; KO_ACCEPTANCE_SEED=<n> runs the one round of that seed.
constexpr int kRounds = 4;
constexpr const char* kSeedVariable = "KO_ACCEPTANCE_SEED";

std::string acceptance_text() {
    return read_file(std::filesystem::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/logic" / kFile);
}

// The SQL layer stopped after each test, as its other tests leave it.
class SqlAcceptance : public ::testing::Test {
protected:
    ~SqlAcceptance() override {
        if (DSQL_layer_started())
            DSQL_shutdown();
    }
    ApiRoot root_;
};

using Rows = std::vector<std::vector<std::string>>;

// What a database holds that its statements committed, as text: its tables
// and views with their columns and rows, and its procedures, triggers,
// indices, constraints and privileges; every list sorted.  Read as SYSDBA
// through an attachment of its own, so the changes of a transaction still
// running (or of one that died) are not in it.
std::string committed_state(ApiRoot& root) {
    if (!std::filesystem::exists(root.path(kDatabase)))
        return "(no database)\n";
    LogicRunner reader(root, kDatabase, LogicOpen::attach);
    std::string state;
    const auto add = [&](const std::string& title, const std::string& sql) {
        Rows rows;
        const std::string failed = reader.select(sql, &rows);
        std::sort(rows.begin(), rows.end());
        state += title + (failed.empty() ? "" : ": " + failed) + "\n";
        for (const auto& row : rows) {
            state += " ";
            for (const std::string& value : row)
                state += " " + value;
            state += "\n";
        }
        return rows;
    };
    constexpr const char* kUserObject = " WHERE RDB$SYSTEM_FLAG = 0 OR RDB$SYSTEM_FLAG IS NULL";
    const Rows relations = add("relations", std::string("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS") + kUserObject);
    for (const auto& relation : relations) {
        const std::string& name = relation.at(0);
        add("columns of " + name,
            "SELECT RDB$FIELD_NAME, RDB$FIELD_POSITION, RDB$NULL_FLAG FROM RDB$RELATION_FIELDS "
            "WHERE RDB$RELATION_NAME = '" +
                name + "'");
        add("rows of " + name, "SELECT * FROM " + name);
    }
    add("procedures", "SELECT RDB$PROCEDURE_NAME FROM RDB$PROCEDURES");
    add("triggers",
        std::string("SELECT RDB$TRIGGER_NAME, RDB$RELATION_NAME, RDB$TRIGGER_TYPE FROM RDB$TRIGGERS") + kUserObject);
    add("indices",
        std::string("SELECT RDB$INDEX_NAME, RDB$RELATION_NAME, RDB$UNIQUE_FLAG FROM RDB$INDICES") + kUserObject);
    add("constraints",
        "SELECT RDB$CONSTRAINT_NAME, RDB$CONSTRAINT_TYPE, RDB$RELATION_NAME FROM RDB$RELATION_CONSTRAINTS");
    add("privileges", "SELECT RDB$USER, RDB$PRIVILEGE, RDB$RELATION_NAME FROM RDB$USER_PRIVILEGES");
    return state;
}

// Attaches with a full validation that changes nothing and reads the
// attachment's fault counts (database information items 54 to 60: page,
// record, blob, data page, index, pointer page and inventory faults).
// -> "" when every count is 0, else the counts or why they are unknown.
std::string validation_faults(ApiRoot& root) {
    const std::string file = root.path(kDatabase);
    std::string dpb{char(qel_dpb_version1), char(qel_dpb_user_name), char(6)};
    dpb += "SYSDBA";
    dpb += char(qel_dpb_password);
    dpb += char(9);
    dpb += "masterkey";
    dpb += {char(qel_dpb_verify), char(1), static_cast<char>(kValidFull | kValidNoUpdate)};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db = 0;
    if (qel_attach_database(status, 0, file.c_str(), &db, static_cast<int16_t>(dpb.size()), dpb.data()))
        return "the validating attach failed: " + std::to_string(status[1]);
    const char items[] = {54, 55, 56, 57, 58, 59, 60};
    unsigned char reply[128] = {};
    std::string faults;
    if (qel_database_info(status, &db, sizeof items, items, sizeof reply, reinterpret_cast<char*>(reply))) {
        faults = "the information call failed: " + std::to_string(status[1]);
    } else {
        for (const unsigned char* p = reply; *p != 1 && p < reply + sizeof reply - 3;) {
            const int length = p[1] | (p[2] << 8);
            const QEL_LONG count =
                qel_little_endian_int(const_cast<unsigned char*>(p + 3), static_cast<int16_t>(length));
            if (count)
                faults += "item " + std::to_string(p[0]) + ": " + std::to_string(count) + " faults; ";
            p += 3 + length;
        }
    }
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    qel_detach_database(local, &db);
    return faults;
}

TEST_F(SqlAcceptance, RunsStartToEndFromCreateDatabase) {
    {
        LogicRunner runner(root_);
        EXPECT_EQ(runner.run_text(kFile, acceptance_text(), false), "");
        EXPECT_EQ(runner.database_file(), root_.path(kDatabase));
    }
    EXPECT_EQ(validation_faults(root_), "");
}

// The child: runs the file from its CREATE DATABASE, saying "next <i>"
// before record i and "done <i>" once it gave what it says, then "end".
TEST_F(SqlAcceptance, DISABLED_Child) {
    if (!child_open_pipes())
        GTEST_SKIP() << "runs only as the child of a kill round";
    LogicRunner runner(root_);
    runner.set_observer([](size_t index, LogicStep step) {
        child_reply((step == LogicStep::starts ? "next " : "done ") + std::to_string(index));
    });
    const std::string difference = runner.run_text(kFile, acceptance_text(), false);
    child_reply(difference.empty() ? "end" : "failed " + difference);
}

// Whether a record can change what the database holds.
bool changes_state(const LogicRecord& record) {
    return record.kind == LogicKind::statement_ok || record.kind == LogicKind::ddl;
}

TEST_F(SqlAcceptance, KilledAtARandomStatementKeepsEveryCommit) {
    const std::string text = acceptance_text();
    const LogicFile file = read_logic_file(text);
    ASSERT_EQ(file.error, "");
    const size_t count = file.records.size();

    // states[i]: what the database holds once records 0 .. i-1 have run,
    // from a run in this process.
    std::vector<std::string> states{committed_state(root_)};
    {
        LogicRunner runner(root_);
        runner.set_observer([&](size_t index, LogicStep step) {
            if (step == LogicStep::done)
                states.push_back(changes_state(file.records[index]) ? committed_state(root_) : states.back());
        });
        ASSERT_EQ(runner.run(kFile, file, false), "");
    }
    ASSERT_EQ(states.size(), count + 1);
    std::filesystem::remove(root_.path(kDatabase));

    // The records a kill may land in: every one that changes the database,
    // after the CREATE DATABASE that makes it.
    std::vector<size_t> targets;
    for (size_t i = 1; i < count; ++i)
        if (changes_state(file.records[i]))
            targets.push_back(i);
    ASSERT_FALSE(targets.empty());

    const char* given = std::getenv(kSeedVariable);
    const uint32_t first_seed = given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10))
                                      : std::random_device{}();
    const int rounds = given ? 1 : kRounds;
    for (int round = 0; round < rounds; ++round) {
        const uint32_t seed = first_seed + static_cast<uint32_t>(round);
        std::mt19937 random(seed);
        const size_t target = targets[random() % targets.size()];
        const useconds_t delay = static_cast<useconds_t>(random() % 3000);
        const std::string where = "round " + std::to_string(round) + " (" + kSeedVariable + "=" + std::to_string(seed) +
                                  "): killed " + std::to_string(delay) + " us into the record of line " +
                                  std::to_string(file.records[target].line);
        std::printf("%s\n", where.c_str());
        SCOPED_TRACE(where);

        // completed: how many records from the first on the child finished.
        size_t completed = 0;
        {
            ChildProcess child("SqlAcceptance.DISABLED_Child", {root_.child_root()});
            const auto take = [&](const std::string& line) {
                EXPECT_NE(line.rfind("failed", 0), 0u) << line;
                EXPECT_NE(line, "end");
                const long long done = ChildProcess::number(line, "done");
                if (done >= 0)
                    completed = static_cast<size_t>(done) + 1;
            };
            for (std::string line;;) {
                line = child.read_line();
                ASSERT_FALSE(line.empty()) << "the child went quiet after " << completed << " records";
                take(line);
                if (line.rfind("failed", 0) == 0 || line == "end")
                    return;
                if (ChildProcess::number(line, "next") == static_cast<long long>(target))
                    break;
            }
            ::usleep(delay);
            const int wait_status = child.kill_now();
            EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) << wait_status;
            // What the child wrote before it died and was not read yet.
            for (std::string line = child.read_line(500); !line.empty(); line = child.read_line(500))
                take(line);
        }
        ASSERT_GE(completed, target);

        EXPECT_EQ(validation_faults(root_), "");
        // Every record finished is there; the one cut short is there whole
        // or not at all.
        const std::string state = committed_state(root_);
        const std::string& after_cut = states[std::min(completed + 1, count)];
        if (state != states[completed] && state != after_cut) {
            ADD_FAILURE() << "the reopened database after " << completed << " records holds:\n"
                          << state << "expected:\n"
                          << states[completed] << "or:\n"
                          << after_cut;
        }
        if (DSQL_layer_started())
            DSQL_shutdown();
        std::filesystem::remove(root_.path(kDatabase));
    }
}

}  // namespace
}  // namespace Kolvane::test
