// page_cache_crash_test.cpp: a child process changes linked pages through
// the page cache and is killed part-way (at the k-th page write, or at a
// random moment); the file it leaves must never hold a page that refers to
// a page that was not written first.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/storage/cache/crash_report_fixture.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"
#include "tests/support/child_process.h"

using namespace Kolvane;
using Kolvane::test::test_body;
using Kolvane::test::TestPageBody;

namespace {

constexpr uint32_t first_page = 3;
constexpr uint32_t page_limit = 160;  // the workload's pages are 3 .. 159

// The child's work: new pages that refer to older ones, and rewrites that
// point a page at another page, each recorded as "the page referred to
// before the page referring to it"; now and then a commit flush.
// -> never returns.
[[noreturn]] void run_workload(Kolvane::test::StorageHarness& harness, int steps, uint32_t seed) {
    try {
        EngineContext* context = harness.context();
        uint32_t buffers = 50;
        PCACHE_create(context, &buffers, false);
        PCACHE_set_write_hook(Kolvane::test::crash_at_write);
        std::mt19937 random(seed);
        std::vector<uint32_t> generation(page_limit, 0);
        uint32_t next_page = first_page;
        for (int step = 0; step < steps; ++step) {
            const bool allocate = next_page == first_page || (next_page < page_limit && random() % 3 == 0);
            PageWindow window;
            uint8_t* page;
            uint32_t number;
            if (allocate) {
                number = next_page++;
                window.page_number = static_cast<int32_t>(number);
                page = PCACHE_new_page(context, &window);
                reinterpret_cast<PageHeader*>(page)->page_type = PT_DATA;
            } else {
                number = first_page + random() % (next_page - first_page);
                window.page_number = static_cast<int32_t>(number);
                page = PCACHE_fetch_page(context, &window, kPcacheLevelWrite, PT_DATA);
            }
            uint32_t target = 0;
            if (next_page - first_page > 1) {
                do
                    target = first_page + random() % (next_page - first_page);
                while (target == number);
                PCACHE_write_after(context, &window, static_cast<int32_t>(target));
            }
            if (!allocate)
                PCACHE_mark_page(context, &window);
            TestPageBody* body = test_body(page);
            body->self = number;
            body->generation = ++generation[number];
            body->refers_to = target;
            body->refers_generation = target ? generation[target] : 0;
            PCACHE_release_page(context, &window);
            if (step % 50 == 49)
                PCACHE_write_dirty(context, 0x04, 0);
        }
        PCACHE_write_dirty(context, 0x04, 0);
        _exit(0);
    } catch (...) {
        _exit(3);
    }
}

// Checks the file as the killed child left it; -> the faults found.
std::vector<std::string> check_file(const std::string& path, uint32_t page_size, int* pages_found) {
    const std::vector<uint8_t> bytes = Kolvane::test::StorageHarness::file_bytes(path);
    const uint32_t pages = static_cast<uint32_t>(bytes.size() / page_size);
    std::vector<std::string> faults;
    auto body_of = [&](uint32_t number) -> const TestPageBody* {
        if (number >= pages)
            return nullptr;
        const auto* body = reinterpret_cast<const TestPageBody*>(bytes.data() + size_t{number} * page_size +
                                                                 sizeof(PageHeader));
        return body->self == number ? body : nullptr;
    };
    *pages_found = 0;
    for (uint32_t number = first_page; number < pages; ++number) {
        const TestPageBody* body = body_of(number);
        if (!body)
            continue;
        ++*pages_found;
        if (!body->refers_to)
            continue;
        const TestPageBody* target = body_of(body->refers_to);
        if (!target)
            faults.push_back("page " + std::to_string(number) + " refers to page " +
                             std::to_string(body->refers_to) + ", never written");
        else if (target->generation < body->refers_generation)
            faults.push_back("page " + std::to_string(number) + " refers to generation " +
                             std::to_string(body->refers_generation) + " of page " +
                             std::to_string(body->refers_to) + ", the disk has " +
                             std::to_string(target->generation));
    }
    return faults;
}

// One round: a child process (this test program again, running only the
// workload test below) builds a fresh database, works on it and is ended by
// the hook at the k-th write or by SIGKILL after kill_after_ms (0: not);
// then the file it left is checked.  A fresh program, not a bare fork, so
// that the child's engine scheduler and threads start from nothing.
void crash_round(int write_limit_of_round, int kill_after_ms, uint32_t seed) {
    char pattern[] = "/tmp/ko_crash_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string report = std::string(pattern) + "/path";
    Kolvane::test::ChildProcess child("PageCacheCrash.DISABLED_ChildWorkload",
                               {{"KO_CRASH_REPORT", report},
                                {"KO_CRASH_WRITE_LIMIT", std::to_string(write_limit_of_round)},
                                {"KO_CRASH_STEPS", std::to_string(kill_after_ms ? 1000000 : 600)},
                                {"KO_CRASH_SEED", std::to_string(seed)}});
    int status = 0;
    if (kill_after_ms) {
        // Killed once the child reports its database, after the delay.
        for (int i = 0; i < 20000 && !std::filesystem::exists(report); ++i)
            ::usleep(1000);
        ::usleep(static_cast<useconds_t>(kill_after_ms) * 1000);
        status = child.kill_now();
    } else {
        status = child.wait_exit(120000);
    }
    if (!kill_after_ms) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    const std::vector<std::string> lines = Kolvane::test::report_lines(report);
    const std::string path = lines.empty() ? std::string() : lines[0];
    if (!path.empty()) {
        int pages_found = 0;
        const std::vector<std::string> faults = check_file(path + "test.kdb", 1024, &pages_found);
        for (const std::string& fault : faults)
            ADD_FAILURE() << "k=" << write_limit_of_round << " kill=" << kill_after_ms << "ms: " << fault;
        if (write_limit_of_round > 3) {
            EXPECT_GT(pages_found, 0) << "k=" << write_limit_of_round;
        }
        std::filesystem::remove_all(path);
    } else {
        ADD_FAILURE() << "the child reported no database";
    }
    std::filesystem::remove_all(pattern);
}

}  // namespace

// The child's side of a round: only run when a round asks for it.
TEST(PageCacheCrash, DISABLED_ChildWorkload) {
    const char* report = std::getenv("KO_CRASH_REPORT");
    if (!report)
        GTEST_SKIP() << "runs only as the child of a crash round";
    Kolvane::test::StorageHarness harness;
    Kolvane::test::report_line(report, harness.directory());
    Kolvane::test::crash_write_limit = std::atoi(std::getenv("KO_CRASH_WRITE_LIMIT"));
    run_workload(harness, std::atoi(std::getenv("KO_CRASH_STEPS")),
                 static_cast<uint32_t>(std::atoi(std::getenv("KO_CRASH_SEED"))));
}

TEST(PageCacheCrash, KilledAtTheKthPageWrite) {
    uint32_t seed = 7;
    for (int k : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377})
        crash_round(k, 0, seed++);
}

TEST(PageCacheCrash, KilledAtRandomMoments) {
    std::mt19937 random(20261221);
    for (int round = 0; round < 8; ++round)
        crash_round(0, 5 + static_cast<int>(random() % 80), 1000 + static_cast<uint32_t>(round));
}

TEST(PageCacheCrash, CompletedWorkloadLeavesEveryPageConsistent) {
    crash_round(0, 0, 42);
}
