// concurrency_test.cpp: many threads attaching to one database, asking
// about it and detaching at once, each through its own handles.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/dispatch/api/dispatch_fixture.h"

namespace Kolvane {
namespace {

using test::Dpb;

// Runs eight threads through repeated attach, cleanup registration, information call and detach on
// one database, then compares the handle count with the one taken before. Each thread has its own
// handle variable and status vector; the name, the parameter block and two atomic counters are
// shared. The database is created and detached first, so every thread attaches to an existing
// file.
class DispatchConcurrency : public test::DispatchTest {};

TEST_F(DispatchConcurrency, EightThreadsAttachAskAndDetachWithoutLeakingHandles) {
    qel_db_handle db = 0;
    ASSERT_EQ(api_create("busy.kdb", &db), 0) << status()[1];
    ASSERT_EQ(qel_detach_database(status(), &db), 0);
    const uint32_t before = DISP_handle_count();

    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    const std::string file = path("busy.kdb");
    const std::string dpb = dpb_text(Dpb().sysdba());
    std::atomic<int> failures{0};
    std::atomic<int> cleanups{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
            for (int round = 0; round < kRounds; ++round) {
                qel_db_handle mine = 0;
                if (qel_attach_database(vector, 0, file.c_str(), &mine, static_cast<int16_t>(dpb.size()), dpb.data())) {
                    ++failures;
                    // Nothing was attached, so there is no handle to detach, and the cleanup total
                    // falls short by one as well.
                    continue;
                }
                // The routine captures nothing, so it converts to a plain function pointer; the
                // shared counter reaches it through the argument.
                qel_register_database_cleanup(
                    nullptr, &mine, [](qel_db_handle*, void* argument) { ++*static_cast<std::atomic<int>*>(argument); },
                    &cleanups);
                const char items[] = {14, 53, 1};
                char reply[512];
                if (qel_database_info(vector, &mine, sizeof items, items, sizeof reply, reply) || reply[0] != 14)
                    ++failures;
                if (qel_detach_database(vector, &mine) || mine != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // One cleanup per successful round: 8 * 12 = 96.
    EXPECT_EQ(cleanups.load(), kThreads * kRounds);
    EXPECT_EQ(DISP_handle_count(), before);
    EXPECT_EQ(before, 0u);

    ASSERT_EQ(api_attach("busy.kdb", &db), 0);
    EXPECT_EQ(qel_drop_database(status(), &db), 0) << status()[1];
}

}  // namespace
}  // namespace Kolvane
