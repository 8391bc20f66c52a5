// transaction_crash_test.cpp: a child process commits transactions that
// each change a page of their own and is ended at the k-th page write; the
// file it leaves must show every commit that returned as committed, and a
// transaction committed on disk only with its page written.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/changes/transaction_end.h"
#include "tests/engine/storage/cache/crash_report_fixture.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"
#include "tests/support/child_process.h"

using namespace Kolvane;

namespace {

constexpr int kTransactions = 40;

// One round: the child (this program again, running only the disabled test
// below) is ended by its write hook at write k; the parent reads the file.
void crash_round(int k) {
    char pattern[] = "/tmp/ko_trncrash_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string report = std::string(pattern) + "/report";
    Kolvane::test::ChildProcess child("TransactionCrash.DISABLED_ChildCommits",
                               {{"KO_TRN_CRASH_REPORT", report}, {"KO_TRN_CRASH_WRITE_LIMIT", std::to_string(k)}});
    const int status = child.wait_exit(120000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    const std::vector<std::string> lines = Kolvane::test::report_lines(report);
    const std::string directory = lines.size() > 0 ? lines[0] : std::string();
    const std::string lock_directory = lines.size() > 1 ? lines[1] : std::string();
    int32_t inventory_page = 0;
    std::map<int32_t, int32_t> page_of;  // transaction -> the page it wrote
    std::vector<int32_t> returned;       // commits that returned
    for (size_t i = 2; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string word;
        fields >> word;
        int32_t a = 0, b = 0;
        fields >> a >> b;
        if (word == "T")
            inventory_page = a;
        else if (word == "W")
            page_of[a] = b;
        else if (word == "C")
            returned.push_back(a);
    }
    if (directory.empty() || inventory_page == 0) {
        EXPECT_LE(k, 8) << "the child got no further than its set-up";
    } else {
        const uint32_t page_size = 1024;
        const std::vector<uint8_t> bytes = Kolvane::test::StorageHarness::file_bytes(directory + "test.kdb");
        auto page_at = [&](int32_t page) -> const uint8_t* {
            const size_t offset = size_t{static_cast<uint32_t>(page)} * page_size;
            return offset + page_size <= bytes.size() ? bytes.data() + offset : nullptr;
        };
        const uint8_t* tip = page_at(inventory_page);
        ASSERT_NE(tip, nullptr) << "k=" << k;
        // The header counts every number whose end reached the disk (it
        // may count more: a reservation, whose unused numbers read active).
        const uint8_t* header = page_at(kHeaderPage);
        ASSERT_NE(header, nullptr) << "k=" << k;
        const int32_t next = reinterpret_cast<const HeaderPage*>(header)->next_transaction;
        for (int32_t number = 1; number < kTransactions + 2; ++number) {
            if (TIP_get_bits(tip + kTipStatesOffset, number) != TS_ACTIVE) {
                EXPECT_LE(number, next) << "k=" << k << ": the end of " << number << " is on disk, the header counts "
                                        << next;
            }
        }
        for (int32_t number : returned)
            EXPECT_EQ(TIP_get_bits(tip + kTipStatesOffset, number), TS_COMMITTED)
                << "k=" << k << ": the commit of " << number << " returned";
        for (const auto& [number, page] : page_of) {
            if (TIP_get_bits(tip + kTipStatesOffset, number) != TS_COMMITTED)
                continue;
            const uint8_t* data = page_at(page);
            int32_t marker = 0;
            if (data)
                std::memcpy(&marker, data + sizeof(PageHeader), sizeof marker);
            EXPECT_EQ(marker, number) << "k=" << k << ": " << number << " is committed without its page";
        }
    }
    if (!directory.empty())
        std::filesystem::remove_all(directory);
    if (!lock_directory.empty())
        std::filesystem::remove_all(lock_directory);
    std::filesystem::remove_all(pattern);
}

}  // namespace

// The child's side: commits kTransactions transactions, each after changing
// a fresh page of its own, and reports each step.
TEST(TransactionCrash, DISABLED_ChildCommits) {
    const char* report = std::getenv("KO_TRN_CRASH_REPORT");
    if (!report)
        GTEST_SKIP() << "runs only as the child of a crash round";
    Kolvane::test::TransactionHarness h;
    Kolvane::test::report_line(report, h.cache.harness.directory());
    Kolvane::test::report_line(report, h.root.config().path());
    Kolvane::test::crash_write_limit = std::atoi(std::getenv("KO_TRN_CRASH_WRITE_LIMIT"));
    PCACHE_set_write_hook(Kolvane::test::crash_at_write);
    try {
        for (int i = 0; i < kTransactions; ++i) {
            TransactionRecord* transaction = h.start();
            if (i == 0)
                Kolvane::test::report_line(report, "T " + std::to_string(DPG_page_vector_get(h.db()->inventory_pages, 0)));
            const int32_t number = transaction->number;
            h.context()->cache_transaction_number = number;
            PageWindow window;
            PGSP_take_free_page(h.context(), &window);
            window.page[0] = PT_DATA;
            std::memcpy(window.page + sizeof(PageHeader), &number, sizeof number);
            const int32_t page = window.page_number;
            PCACHE_release_page(h.context(), &window);
            h.context()->cache_transaction_number = 0;
            transaction->flags |= TRF_WRITTEN;
            Kolvane::test::report_line(report, "W " + std::to_string(number) + " " + std::to_string(page));
            TRN_commit(h.context(), transaction, false);
            Kolvane::test::report_line(report, "C " + std::to_string(number));
        }
    } catch (...) {
        _exit(3);
    }
    _exit(0);
}

TEST(TransactionCrash, EveryCommitThatReturnedIsOnDisk) {
    for (int k : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233})
        crash_round(k);
}
