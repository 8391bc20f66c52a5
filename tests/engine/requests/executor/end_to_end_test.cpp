// end_to_end_test.cpp: requests of hand-written BLR on a fresh database:
// a thousand rows stored through a message loop, read back through a FOR
// with a boolean, half modified and a quarter erased, checked after commit
// and after rollback; a unique violation reaching the caller as -803 with
// its statement undone; and the same workload in a child process killed
// part-way, whose reopened file holds exactly the committed steps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/requests/executor/record_changes_fixture.h"
#include "tests/engine/storage/cache/crash_report_fixture.h"
#include "tests/support/child_process.h"

namespace {

using namespace Kolvane;
namespace t = Kolvane::test::changes;
using t::TRow;

constexpr int32_t kRows = 1000;

std::vector<TRow> stored(int32_t from, int32_t to) {
    std::vector<TRow> rows;
    for (int32_t id = from; id <= to; ++id)
        rows.push_back({.id = id, .name = "row " + std::to_string(id), .amount = id * 10, .checked = id});
    return rows;
}

// The rows after stored(from, to), modify_below(below, delta) and
// erase_from(erase).
std::vector<TRow> expected_after(int32_t from, int32_t to, int32_t below, int32_t delta, int32_t erase) {
    std::vector<TRow> rows;
    for (TRow row : stored(from, to)) {
        if (row.id >= erase)
            continue;
        if (row.id < below) {
            row.amount = *row.amount + delta;
            row.name = "changed";
        }
        rows.push_back(row);
    }
    return rows;
}

class EndToEnd : public t::RecordChangesTest {};

TEST_F(EndToEnd, RowsStoredReadModifiedAndErasedSurviveCommitAndGoWithRollback) {
    TransactionRecord* writer = world.start();
    world.store_rows(writer, stored(1, kRows));
    EXPECT_EQ(world.rows(writer), stored(1, kRows));
    EXPECT_EQ(world.rows(writer, 901), stored(901, kRows)) << "the boolean keeps the rows from 901";
    world.modify_below(writer, kRows / 2 + 1, 1000);
    world.erase_from(writer, kRows * 3 / 4 + 1);
    const std::vector<TRow> after = expected_after(1, kRows, kRows / 2 + 1, 1000, kRows * 3 / 4 + 1);
    ASSERT_EQ(after.size(), 750u);
    EXPECT_EQ(world.rows(writer), after);
    world.commit(writer);

    TransactionRecord* reader = world.start();
    EXPECT_EQ(world.rows(reader), after) << "after commit";
    world.commit(reader);

    TransactionRecord* undone = world.start();
    world.modify_below(undone, kRows + 1, 5);
    world.erase_from(undone, 100);
    world.store_rows(undone, stored(2000, 2010));
    EXPECT_EQ(world.rows(undone).size(), 99u + 11u);
    world.rollback(undone);

    TransactionRecord* again = world.start();
    EXPECT_EQ(world.rows(again), after) << "after rollback";
    world.commit(again);
}

TEST_F(EndToEnd, AUniqueViolationReachesTheCallerAs803WithItsStatementUndone) {
    TransactionRecord* writer = world.start();
    world.store_rows(writer, stored(1, 3));
    EXPECT_EQ(world.error_of([&] { world.store_rows(writer, {{.id = 4}, {.id = 2, .amount = 99}}); }), qel_no_dup);
    EXPECT_EQ(vtd__sqlcode(status()), -803);
    // The row stored before the failing one in the same run stays; the
    // duplicate is gone and the transaction goes on.
    std::vector<TRow> expected = stored(1, 3);
    expected.push_back({.id = 4});
    EXPECT_EQ(world.rows(writer), expected);
    world.store_rows(writer, {{.id = 5}});
    world.commit(writer);
    TransactionRecord* reader = world.start();
    expected.push_back({.id = 5});
    EXPECT_EQ(world.rows(reader), expected);
    world.commit(reader);
}

TEST_F(EndToEnd, AKeyFreedByAnEraseInTheSameTransactionCanBeStoredAgain) {
    TransactionRecord* writer = world.start();
    world.store_rows(writer, stored(1, 3));
    world.erase_from(writer, 2);
    world.store_rows(writer, {{.id = 2, .amount = 7}});
    EXPECT_EQ(world.rows(writer), (std::vector<TRow>{stored(1, 1)[0], {.id = 2, .amount = 7}}));
    world.commit(writer);
}

// ---- the workload killed part-way ----

// Step s (from 0) in a transaction of its own: rows 100 s + 1 .. 100 s +
// 100 stored, every row below 100 s + 51 modified (+1000), every row from
// 100 s + 76 erased.
constexpr int32_t kStepRows = 100;

void run_step(t::ChangesWorld& world, int step) {
    const int32_t first = step * kStepRows + 1;
    TransactionRecord* transaction = world.start();
    world.store_rows(transaction, stored(first, first + kStepRows - 1));
    world.modify_below(transaction, first + kStepRows / 2, 1000);
    world.erase_from(transaction, first + kStepRows * 3 / 4);
    world.commit(transaction);
}

// What the steps leave: every modify reaches the rows of earlier steps too.
std::vector<TRow> after_steps(int steps) {
    std::vector<TRow> rows;
    for (int step = 0; step < steps; ++step) {
        const int32_t first = step * kStepRows + 1;
        for (const TRow& row : stored(first, first + kStepRows - 1))
            rows.push_back(row);
        for (TRow& row : rows) {
            if (row.id < first + kStepRows / 2) {
                row.amount = *row.amount + 1000;
                row.name = "changed";
            }
        }
        std::erase_if(rows, [&](const TRow& row) { return row.id >= first + kStepRows * 3 / 4; });
    }
    return rows;
}

}  // namespace

// The child: runs steps until it is killed, reporting its database
// directory first and each step whose commit returned.
TEST(EndToEndCrash, DISABLED_ChildRunsSteps) {
    const char* report = std::getenv("KO_CHANGES_CRASH_REPORT");
    if (!report)
        GTEST_SKIP() << "runs only as the child of a crash round";
    t::ChangesWorld world;
    Kolvane::test::report_line(report, world.harness.cache.harness.directory());
    Kolvane::test::report_line(report, world.harness.root.config().path());
    try {
        for (int step = 0; step < 1000; ++step) {
            run_step(world, step);
            Kolvane::test::report_line(report, "C " + std::to_string(step));
        }
    } catch (...) {
        _exit(3);
    }
    _exit(0);
}

TEST(EndToEndCrash, AKilledWorkloadLeavesExactlyItsCommittedSteps) {
    for (int kill_after_steps : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "killed after " << kill_after_steps << " steps");
        char pattern[] = "/tmp/ko_changes_crash_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string report = std::string(pattern) + "/report";
        std::vector<std::string> lines;
        int status = 0;
        {
            Kolvane::test::ChildProcess child("EndToEndCrash.DISABLED_ChildRunsSteps",
                                              {{"KO_CHANGES_CRASH_REPORT", report}});
            // Wait for the reported commits, then kill the child in the
            // middle of the step after them.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            for (;;) {
                lines = Kolvane::test::report_lines(report);
                int commits = 0;
                for (const std::string& line : lines)
                    commits += line.rfind("C ", 0) == 0 ? 1 : 0;
                if (commits >= kill_after_steps || std::chrono::steady_clock::now() > limit)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            status = child.kill_now();
        }
        lines = Kolvane::test::report_lines(report);
        ASSERT_GE(lines.size(), 2u) << "the child reported no directory";
        const std::string directory = lines[0];
        const std::string lock_directory = lines[1];
        auto clean = make_scope_guard([&] {
            std::filesystem::remove_all(directory);
            std::filesystem::remove_all(lock_directory);
            std::filesystem::remove_all(pattern);
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
        int reported = 0;
        for (size_t i = 2; i < lines.size(); ++i)
            reported += lines[i].rfind("C ", 0) == 0 ? 1 : 0;
        ASSERT_GE(reported, kill_after_steps);

        t::ChangesWorld reopened;
        ASSERT_EQ(reopened.error_of([&] { reopened.reopen_from(directory + "test.kdb"); }), 0);
        TransactionRecord* reader = reopened.start();
        std::vector<TRow> found;
        ASSERT_EQ(reopened.error_of([&] { found = reopened.rows(reader); }), 0);
        // A commit may have reached the disk without its report line.
        const bool exact = found == after_steps(reported) || found == after_steps(reported + 1);
        EXPECT_TRUE(exact) << found.size() << " rows after " << reported << " reported steps";
        // The unique index holds the committed rows' keys: storing one again
        // is refused.
        if (!found.empty()) {
            EXPECT_EQ(reopened.error_of([&] { reopened.store_rows(reader, {{.id = found.front().id}}); }),
                      qel_no_dup);
        }
        reopened.commit(reader);
    }
}
