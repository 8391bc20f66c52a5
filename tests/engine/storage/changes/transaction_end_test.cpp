// transaction_end_test.cpp: ends that cannot reach the disk: a commit after
// the database was bugchecked, and commits whose inventory page write
// fails; each must report the failure and leave its transaction not
// committed, in this process and after the database is opened again.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/memory/scope_guard.h"
#include "common/threads/scheduler.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/versions/going_values.h"
#include "tests/engine/storage/changes/record_change_fixture.h"
#include "tests/engine/storage/pages/fault_file_io.h"

using namespace Kolvane;
using Kolvane::test::ChangeHarness;
using Kolvane::test::literal_bytes;
using Kolvane::test::pattern_image;
using Kolvane::test::Statement;

namespace {

const std::vector<uint8_t> kTpbReadOnly{qel_tpb_version3, qel_tpb_read};

// The status says bug_check with the text of bugcheck number.
::testing::AssertionResult is_bugcheck(const QEL_STATUS* status, int number) {
    const std::string suffix = "(" + std::to_string(number) + ")";
    if (status[1] != qel_bug_check || status[2] != STATUS_ARG_STRING)
        return ::testing::AssertionFailure() << "status " << status[1] << ", " << status[2];
    const std::string text = reinterpret_cast<const char*>(status[3]);
    if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return ::testing::AssertionFailure() << "text \"" << text << "\"";
    return ::testing::AssertionSuccess();
}

// The inventory page write hook: fails every write of failed_page.
int32_t failed_page = -1;
bool fail_inventory_page(DatabaseRecord*, uint32_t page_number) {
    return static_cast<int32_t>(page_number) != failed_page;
}

struct HookGuard {
    ~HookGuard() {
        PCACHE_set_write_hook(nullptr);
        failed_page = -1;
    }
};

// The power goes now, with every write not yet flushed lost; the database
// is opened again from what the disk kept.
void lose_power_and_reopen(ChangeHarness& c, std::optional<Kolvane::test::FaultFileIo>& disk) {
    disk->cut_power_at(1, nullptr, {});
    c.reopen([&] {
        disk->power_loss();
        disk.reset();
    });
}

// Record images for concurrent committers: thread t's i-th record is the
// pattern t * each + i.
std::vector<std::vector<RecordBuffer*>> committer_images(ChangeHarness& c, int threads, int each) {
    std::vector<std::vector<RecordBuffer*>> images(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < each; ++i)
            images[static_cast<size_t>(t)].push_back(c.buffer(pattern_image(200, static_cast<uint8_t>(t * each + i))));
    }
    return images;
}

// Stores image in a transaction of its own, left for the caller to end.
// -> the record number; writer gets the transaction.
int32_t store_in_new_transaction(ChangeHarness& c, EngineContext* context, RecordBuffer* image,
                          TransactionRecord** writer) {
    *writer = TRN_start(context, 0, nullptr);
    RecordAccess access;
    access.relation = c.relation();
    access.record = image;
    REC_store(context, &access, *writer);
    return access.number;
}

// Whether the thread's vector says deadlock, then update_conflict.
bool is_update_conflict(const QEL_STATUS* status) {
    return status[1] == qel_deadlock && status[2] == STATUS_ARG_CODE && status[3] == qel_update_conflict;
}

// The going-keys routine of the versions level, made to fail at its nth
// call from now on: an error raised in the middle of an undo, after a
// version went and before the next one is taken back.
int going_keys_calls_left = 0;
void failing_going_keys(EngineContext*, RelationBlock*, int32_t, StackNode*, StackNode*) {
    if (going_keys_calls_left > 0 && --going_keys_calls_left == 0)
        ERRS_post_error(qel_random, {STATUS_ARG_STRING, STATUS_word("injected undo failure")});
}

// A new transaction sees none of the records (stored by one that rolled back).
void expect_none_visible(ChangeHarness& c, const std::vector<int32_t>& records) {
    for (const int32_t record : records) {
        TransactionRecord* reader = c.start();
        RecordAccess rpb;
        rpb.relation = c.relation();
        rpb.number = record;
        rpb.record = c.buffer(pattern_image(200, 0));
        EXPECT_FALSE(REC_get(c.context(), &rpb, 0, reader, c.db()->permanent_pool)) << "record " << record;
        c.commit(reader);
    }
}

}  // namespace

// After a bugcheck nothing more of the database reaches the disk: every
// later commit, of either attachment, and every page write fail with the
// bugcheck's error; after reopening, every commit that returned is there
// and nothing of the refused ones.
TEST(TransactionEnd, BugcheckedDatabaseRefusesEveryLaterCommitAndWrite) {
    ChangeHarness c;
    const int32_t before = c.store_committed(pattern_image(200, 1));
    TransactionRecord* first = c.start();
    const int32_t first_record = c.store(first, pattern_image(200, 2));
    TransactionRecord* second = c.start({}, true);
    const int32_t second_record = c.store(second, pattern_image(200, 3));
    TransactionRecord* reader = c.start(kTpbReadOnly, true);

    EXPECT_EQ(c.error_of([&] { ERRS_raise_bugcheck(188); }), qel_bug_check);
    ASSERT_TRUE(ERRS_database_bugchecked(c.db()));

    EXPECT_EQ(c.error_of([&] { c.commit(first); }), qel_bug_check);
    EXPECT_TRUE(is_bugcheck(c.status(), 188));
    for (TransactionRecord* other : {second, reader}) {
        EXPECT_EQ(c.error_of([&] { c.commit(other); }), qel_bug_check) << "the second attachment";
        EXPECT_TRUE(is_bugcheck(c.status(), 188));
    }
    EXPECT_EQ(c.error_of([&] { TRN_prepare(c.other(), second, 0, nullptr); }), qel_bug_check);
    EXPECT_EQ(c.error_of([&] { TRN_commit(c.other(), second, true); }), qel_bug_check) << "retaining";
    EXPECT_EQ(c.error_of([&] { PCACHE_write_dirty(c.context(), kPcacheWriteCommit, 0); }), 0)
        << "its dirty marks were dropped: nothing to write";
    EXPECT_EQ(c.error_of([&] { c.h.cache.change(0); }), 0);
    EXPECT_EQ(c.error_of([&] { PCACHE_write_dirty(c.context(), kPcacheWriteCommit, 0); }), qel_bug_check)
        << "a page changed since is refused, not dropped";
    std::vector<uint8_t> page(c.db()->page_size, 0);
    EXPECT_EQ(c.error_of([&] { DBIO_write_page(c.db()->file, c.db(), 1, page.data()); }), qel_bug_check);
    EXPECT_TRUE(is_bugcheck(c.status(), 188));
    for (TransactionRecord* open : {first, second, reader})
        c.rollback(open);

    EXPECT_EQ(c.reopen(), 0);
    EXPECT_EQ(c.read_fresh(before), pattern_image(200, 1)) << "the commit that returned";
    EXPECT_EQ(c.read_fresh(first_record), std::nullopt);
    EXPECT_EQ(c.read_fresh(second_record), std::nullopt);
    // Opened again, the database commits as before.
    const int32_t after = c.store_committed(pattern_image(200, 4));
    EXPECT_EQ(c.reopen(), 0);
    EXPECT_EQ(c.read_fresh(after), pattern_image(200, 4));
    EXPECT_EQ(c.read_fresh(before), pattern_image(200, 1));
}

// Only the inventory page's write fails: the end reports it, the
// transaction stays uncommitted (its state, what a new transaction sees),
// its page is left dirty with the old state, so the shutdown that writes it
// does not make the transaction committed on disk.
TEST(TransactionEnd, EndWhoseInventoryWriteFailsLeavesTheTransactionUncommitted) {
    enum class End { commit, retaining, prepare };
    for (const End end : {End::commit, End::retaining, End::prepare}) {
        SCOPED_TRACE(end == End::commit ? "commit" : end == End::retaining ? "commit retaining" : "prepare");
        ChangeHarness c;
        HookGuard unhook;
        TransactionRecord* writer = c.start();
        const int32_t record = c.store(writer, pattern_image(200, 1));
        const int32_t number = writer->number;
        TransactionRecord* watcher =
            c.start({qel_tpb_version3, qel_tpb_read_committed, qel_tpb_record_version}, true);

        failed_page = DPG_page_vector_get(c.db()->inventory_pages, static_cast<uint32_t>(number / c.h.per_page()));
        PCACHE_set_write_hook(fail_inventory_page);
        const QEL_STATUS code = c.error_of([&] {
            if (end == End::prepare)
                TRN_prepare(c.context(), writer, 0, nullptr);
            else
                TRN_commit(c.context(), writer, end == End::retaining);
        });
        EXPECT_EQ(code, qel_io_error);
        PCACHE_set_write_hook(nullptr);

        EXPECT_EQ(writer->number, number) << "the transaction keeps its number";
        EXPECT_FALSE(writer->flags & TRF_PREPARED);
        EXPECT_EQ(TRN_fetch_state(c.context(), number), TS_ACTIVE);
        EXPECT_EQ(TIP_read_state(c.context(), number), TS_ACTIVE);
        EXPECT_EQ(c.read(watcher, record), std::nullopt) << "a read-committed reader";
        EXPECT_EQ(c.read_fresh(record), std::nullopt) << "a new transaction";
        EXPECT_EQ(c.read(writer, record), pattern_image(200, 1)) << "the writer still sees its own";
        c.commit(watcher);

        // The process ends without a word more from it: the shutdown writes
        // every dirty page, the inventory page among them.
        c.h.vanish(writer);
        ASSERT_EQ(c.reopen(), 0);
        EXPECT_EQ(TRN_fetch_state(c.context(), number), TS_DEAD);
        EXPECT_EQ(c.read_fresh(record), std::nullopt);
    }
}

// A failed end may be tried again: once the page can be written the
// commit goes through and stays.
TEST(TransactionEnd, FailedCommitCanBeRetried) {
    ChangeHarness c;
    HookGuard unhook;
    TransactionRecord* writer = c.start();
    const int32_t record = c.store(writer, pattern_image(200, 1));
    failed_page = DPG_page_vector_get(c.db()->inventory_pages, 0);
    PCACHE_set_write_hook(fail_inventory_page);
    EXPECT_EQ(c.error_of([&] { c.commit(writer); }), qel_io_error);
    PCACHE_set_write_hook(nullptr);
    c.commit(writer);
    EXPECT_EQ(c.read_fresh(record), pattern_image(200, 1));
    ASSERT_EQ(c.reopen(), 0);
    EXPECT_EQ(c.read_fresh(record), pattern_image(200, 1));
}

// The disk fails under a commit (the layer below the database files): a
// flush that fails, or a page write that fails, with EIO or ENOSPC.  The
// commit reports the host error and its transaction is not committed after
// a power loss and a reopen.  After a failed flush the file is not trusted
// again: a later commit fails too, though the host's next flush would
// succeed (it may have dropped the pages written before the failure and
// would not say so again).  A failed page write leaves nothing behind: the
// next commit writes the page again and stays.
TEST(TransactionEnd, CommitOverAFailingDiskReportsItAndStaysUncommitted) {
    struct Case {
        Kolvane::test::FaultFileIo::Call call;
        int nth;  // of the commit's writes or flushes
        int error;
    };
    using Call = Kolvane::test::FaultFileIo::Call;
    for (const Case& k : {Case{Call::flush, 1, EIO}, Case{Call::flush, 1, ENOSPC}, Case{Call::write, 1, EIO},
                          Case{Call::write, 2, ENOSPC}, Case{Call::write, 2, EIO}}) {
        const bool flush = k.call == Call::flush;
        SCOPED_TRACE(std::string(flush ? "flush " : "write ") + std::to_string(k.nth) + " fails with " +
                     std::to_string(k.error));
        Kolvane::test::FaultFileIo disk;
        ChangeHarness c;
        if (flush) {
            // Without forced writes, every commit's page writes end in a
            // flush of the file.
            {
                std::ofstream conf(c.h.cache.harness.path("kolvane.conf"), std::ios::app);
                conf << "MaxUnflushedWrites = 0\nMaxUnflushedWriteTime = -1\n";
            }
            CONF_reload_for_tests(c.h.cache.harness.path("kolvane.conf").c_str());
            DBIO_set_forced_writes(c.db()->file, false);
        }
        const int32_t committed = c.store_committed(pattern_image(200, 1));
        DBIO_flush_files(c.db()->file);  // what the first commit left is on disk

        TransactionRecord* writer = c.start();
        const int32_t lost = c.store(writer, pattern_image(200, 2));
        const int32_t lost_number = writer->number;
        disk.fail_at(k.call, k.nth, k.error);
        EXPECT_EQ(c.error_of([&] { c.commit(writer); }), qel_io_error);
        EXPECT_EQ(c.status()[9], k.error) << "the host error is reported";
        EXPECT_EQ(TRN_fetch_state(c.context(), lost_number), TS_ACTIVE);
        {
            // A reader that ends by rolling back: after a failed flush no
            // commit of this run can succeed, not even one that wrote nothing.
            TransactionRecord* reader = c.start();
            EXPECT_EQ(c.read(reader, lost), std::nullopt);
            if (flush) {
                EXPECT_EQ(c.error_of([&] { c.commit(reader); }), qel_io_error);
            }
            c.rollback(reader);
        }
        c.rollback(writer);

        TransactionRecord* next = c.start();
        const int32_t later = c.store(next, pattern_image(200, 3));
        if (flush) {
            EXPECT_EQ(c.error_of([&] { c.commit(next); }), qel_io_error) << "a later flush is not trusted";
            c.rollback(next);
        } else {
            c.commit(next);
        }
        const QEL_STATUS closed = c.reopen([&] { disk.power_loss(); });
        if (flush)
            EXPECT_EQ(closed, qel_io_error) << "the shutdown cannot write to the failed file";
        else
            EXPECT_EQ(closed, 0);
        // The rolled-back writer's number may be given out again (after the
        // power loss the header on disk may not have counted it), and its
        // record number too: what counts is that its data is nowhere.
        EXPECT_EQ(c.read_fresh(committed), pattern_image(200, 1));
        EXPECT_NE(c.read_fresh(lost), pattern_image(200, 2));
        if (flush)
            EXPECT_NE(c.read_fresh(later), pattern_image(200, 3));
        else
            EXPECT_EQ(c.read_fresh(later), pattern_image(200, 3));
    }
}

// A commit of many pages writes them a level of the write order at a time
// and flushes once per level.  The power goes at each of its writes in
// turn, with the unflushed writes of the level then all lost or each kept
// with even odds: after a reopen the transaction is there whole or not at
// all, and every record reads back (no page refers to one never written).
TEST(TransactionEnd, PowerLostAtEveryWriteOfABulkCommitLeavesAllOrNothing) {
    constexpr int kRecords = 60;
    using Kolvane::test::FaultFileIo;
    auto store_all = [](ChangeHarness& c, TransactionRecord* writer) {
        std::vector<int32_t> records;
        for (int i = 0; i < kRecords; ++i)
            records.push_back(c.store(writer, pattern_image(200, static_cast<uint8_t>(i))));
        return records;
    };
    {
        FaultFileIo disk;
        ChangeHarness c;
        ASSERT_EQ(c.reopen(), 0);
        TransactionRecord* writer = c.start();
        store_all(c, writer);
        const int writes = disk.writes(), flushes = disk.flushes();
        c.commit(writer);
        EXPECT_GT(disk.writes() - writes, 10);
        EXPECT_LT(disk.flushes() - flushes, (disk.writes() - writes) / 2) << "one flush per level, not per page";
    }
    for (const bool random : {false, true}) {
        // Until the power outlasts the commit.
        bool committed = false;
        for (int k = 1; !committed; ++k) {
            SCOPED_TRACE("power lost at write " + std::to_string(k) + (random ? ", pending kept at random" : ""));
            std::mt19937 odds(static_cast<uint32_t>(k));
            std::optional<FaultFileIo> disk(std::in_place);
            ChangeHarness c;
            ASSERT_EQ(c.reopen(), 0);  // the relation's first pages on disk
            TransactionRecord* writer = c.start();
            const std::vector<int32_t> records = store_all(c, writer);
            disk->cut_power_at(k, random ? &odds : nullptr, {});
            const QEL_STATUS ended = c.error_of([&] { c.commit(writer); });
            committed = ended == 0;
            if (!committed) {
                EXPECT_EQ(ended, qel_io_error);
                // The machine is gone: the writer ends with it, lock and all.
                TRN_release(c.context(), writer);
            }
            c.reopen([&] { disk.reset(); });
            int found = 0;
            for (int i = 0; i < kRecords; ++i) {
                std::optional<std::vector<uint8_t>> image;
                ASSERT_EQ(c.error_of([&] { image = c.read_fresh(records[i]); }), 0)
                    << "record " << i;
                if (image) {
                    EXPECT_EQ(*image, pattern_image(200, static_cast<uint8_t>(i)));
                    ++found;
                }
            }
            if (committed)
                EXPECT_EQ(found, kRecords) << "the commit returned";
            else
                EXPECT_TRUE(found == 0 || found == kRecords) << found << " of " << kRecords << " records";
        }
    }
}

// Threads that commit at the same time share the flushes of their pages
// and inventory states.  The power goes right after the last commit
// returned, with every write not yet flushed lost: each commit that
// returned is on disk whole, and every record reads back.
TEST(TransactionEnd, ConcurrentCommitsAllSurviveAPowerLossAfterThem) {
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    using Kolvane::test::EngineThread;
    using Kolvane::test::FaultFileIo;
    std::optional<FaultFileIo> disk(std::in_place);
    ChangeHarness c;
    ASSERT_EQ(c.reopen(), 0);  // the relation's first pages on disk
    const std::vector<std::vector<RecordBuffer*>> images = committer_images(c, kThreads, kEach);
    std::vector<std::vector<int32_t>> records(kThreads, std::vector<int32_t>(kEach, -1));
    {
        std::vector<std::unique_ptr<EngineThread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::make_unique<EngineThread>(c.h.cache.harness, [&, t](EngineContext* context) {
                for (int i = 0; i < kEach; ++i) {
                    TransactionRecord* writer = nullptr;
                    const int32_t record = store_in_new_transaction(c, context, images[t][i], &writer);
                    TRN_commit(context, writer, false);
                    records[t][i] = record;
                }
            }));
        }
        for (auto& thread : threads) {
            thread->join();
            EXPECT_EQ(thread->error(), 0);
        }
    }
    lose_power_and_reopen(c, disk);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            SCOPED_TRACE("thread " + std::to_string(t) + ", commit " + std::to_string(i));
            ASSERT_GE(records[t][i], 0);
            EXPECT_EQ(c.read_fresh(records[t][i]), pattern_image(200, static_cast<uint8_t>(t * kEach + i)));
        }
    }
}

// An end that changed nothing writes only its state, and that state must
// not reach the disk before a header that counts its number: after a
// crash the number would be given out again with the old end already on
// its page (a committed state making the new transaction's changes count).
TEST(TransactionEnd, AStateReachesTheDiskOnlyUnderAHeaderThatCountsItsNumber) {
    using Kolvane::test::FaultFileIo;
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        std::optional<FaultFileIo> disk(std::in_place);
        ChangeHarness c;
        ASSERT_EQ(c.reopen(), 0);  // the header on disk counts what was given out
        TransactionRecord* reader = c.start(kTpbReadOnly);
        const int32_t number = reader->number;
        if (commit)
            c.commit(reader);
        else
            c.rollback(reader);
        lose_power_and_reopen(c, disk);
        TransactionRecord* next = c.start();
        if (commit) {
            EXPECT_GT(next->number, number) << "a number whose commit returned is not given out again";
        }
        EXPECT_EQ(TIP_read_state(c.context(), next->number), TS_ACTIVE) << "no end is left at a new number";
        c.rollback(next);
    }
}

// Threads commit at the same time while one of the flushes fails: each
// commit that returned is on disk after a power loss; each that failed is
// not committed for the process, and after the loss it is there whole or
// not at all (another flush running at the time may have carried its
// pages to the disk).
TEST(TransactionEnd, ConcurrentCommitsOverAFailingFlushEachGetTheirOwnAnswer) {
    constexpr int kThreads = 4;
    constexpr int kEach = 12;
    using Kolvane::test::EngineThread;
    using Kolvane::test::FaultFileIo;
    for (const int nth : {3, 8, 15}) {
        SCOPED_TRACE("flush " + std::to_string(nth) + " fails");
        std::optional<FaultFileIo> disk(std::in_place);
        ChangeHarness c;
        ASSERT_EQ(c.reopen(), 0);
        struct Commit {
            int32_t record = -1;
            int32_t number = 0;
            bool returned = false;
        };
        const std::vector<std::vector<RecordBuffer*>> images = committer_images(c, kThreads, kEach);
        std::vector<std::vector<Commit>> commits(kThreads, std::vector<Commit>(kEach));
        disk->fail_at(FaultFileIo::Call::flush, nth, EIO);
        {
            std::vector<std::unique_ptr<EngineThread>> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.push_back(std::make_unique<EngineThread>(c.h.cache.harness, [&, t](EngineContext* context) {
                    for (int i = 0; i < kEach; ++i) {
                        TransactionRecord* writer = nullptr;
                        Commit& mine = commits[t][i];
                        mine.record = store_in_new_transaction(c, context, images[t][i], &writer);
                        mine.number = writer->number;
                        try {
                            TRN_commit(context, writer, false);
                            mine.returned = true;
                        } catch (const status_exception&) {
                            // The file is failed for good: the thread stops,
                            // its transaction ends with the process.
                            EXPECT_EQ(ERRS_status_vector()[1], qel_io_error);
                            EXPECT_NE(TRN_fetch_state(context, mine.number), TS_COMMITTED);
                            TRN_release(context, writer);
                            return;
                        }
                    }
                }));
            }
            for (auto& thread : threads) {
                thread->join();
                EXPECT_EQ(thread->error(), 0);
            }
        }
        lose_power_and_reopen(c, disk);
        // The states first: a read may give a number out again (one whose
        // end never reached the disk).
        std::vector<std::vector<int>> states(kThreads, std::vector<int>(kEach, -1));
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kEach; ++i) {
                if (commits[t][i].record >= 0)
                    states[t][i] = TIP_read_state(c.context(), commits[t][i].number);
            }
        }
        int returned = 0, failed = 0;
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kEach; ++i) {
                const Commit& commit = commits[t][i];
                if (commit.record < 0)
                    continue;
                SCOPED_TRACE("thread " + std::to_string(t) + ", commit " + std::to_string(i));
                const std::vector<uint8_t> image = pattern_image(200, static_cast<uint8_t>(t * kEach + i));
                if (commit.returned) {
                    ++returned;
                    EXPECT_EQ(states[t][i], TS_COMMITTED);
                    EXPECT_EQ(c.read_fresh(commit.record), image);
                } else if (states[t][i] == TS_COMMITTED) {
                    // Another flush running at the time carried its pages.
                    ++failed;
                    EXPECT_EQ(c.read_fresh(commit.record), image) << "committed without its record";
                } else {
                    ++failed;
                    EXPECT_NE(c.read_fresh(commit.record), image) << "a record of no commit";
                }
            }
        }
        EXPECT_GT(failed, 0);
        if (nth > 3) {
            EXPECT_GT(returned, 0);
        }
    }
}

namespace {

// Commits that meet at the disk.  Every flush is held until each other
// committer waits for one or has returned, so that the commits cannot miss
// one another whatever the threads' timing; the flushes then counted are
// those the group flush needed.
class MeetingCommits {
public:
    struct Commit {
        int32_t record = -1;
        int32_t number = 0;
        QEL_STATUS error = 0;
        int host_error = 0;  // the host error the status names
        std::vector<int32_t> more;  // thread 0's further records
    };

    // first_records: how many records thread 0 stores (the others one);
    // its i-th further record has the pattern threads + i - 1.
    MeetingCommits(ChangeHarness& c, Kolvane::test::FaultFileIo& disk, int threads, int first_records = 1)
        : c_(c), disk_(disk), threads_(threads), commits_(static_cast<size_t>(threads)) {
        images_ = committer_images(c, threads, 1);
        for (int i = 1; i < first_records; ++i)
            images_[0].push_back(c.buffer(pattern_image(200, static_cast<uint8_t>(threads + i - 1))));
    }

    // Called with the count of flushes so far (from 1) before each flush,
    // once the others wait: with the flushing thread outside the engine.
    void at_flush(std::function<void(int)> hook) { at_flush_ = std::move(hook); }

    // Each thread stores one record in a transaction of its own and commits
    // it.  -> the host flushes they made (syncs(): every wait for the disk,
    // writes through the write-through descriptor included).
    int run() {
        const int flushes = disk_.flushes();
        const uint64_t syncs = DBIO_sync_count();
        DatabaseRecord* database = c_.db();
        int held = 0;
        disk_.before_flush([this, database, &held] {
            ++held;
            // The flushing thread is the one neither waiting nor returned.
            for (int round = 0; round < 20000; ++round) {
                if (PCACHE_flush_waiters(database) + returned_.load() >= threads_ - 1) {
                    if (at_flush_)
                        at_flush_(held);
                    return;
                }
                THR_sleep_ms(1);
            }
            ADD_FAILURE() << "the other committers never waited";
        });
        auto unhook = make_scope_guard([this] { disk_.before_flush({}); });
        {
            std::vector<std::unique_ptr<Kolvane::test::EngineThread>> threads;
            for (int t = 0; t < threads_; ++t) {
                threads.push_back(std::make_unique<Kolvane::test::EngineThread>(
                    c_.h.cache.harness, [this, t](EngineContext* context) { commit_one(context, t); }));
            }
            for (auto& thread : threads) {
                thread->join();
                EXPECT_EQ(thread->error(), 0);
            }
        }
        syncs_ = DBIO_sync_count() - syncs;
        return disk_.flushes() - flushes;
    }

    uint64_t syncs() const { return syncs_; }

    const Commit& commit(int thread) const { return commits_[static_cast<size_t>(thread)]; }
    std::vector<uint8_t> image(int thread) const { return pattern_image(200, static_cast<uint8_t>(thread)); }

private:
    void commit_one(EngineContext* context, int thread) {
        auto count_return = make_scope_guard([this] { ++returned_; });
        TransactionRecord* writer = nullptr;
        Commit& mine = commits_[static_cast<size_t>(thread)];
        const std::vector<RecordBuffer*>& images = images_[static_cast<size_t>(thread)];
        mine.record = store_in_new_transaction(c_, context, images[0], &writer);
        for (size_t i = 1; i < images.size(); ++i) {
            RecordAccess access;
            access.relation = c_.relation();
            access.record = images[i];
            REC_store(context, &access, writer);
            mine.more.push_back(access.number);
        }
        mine.number = writer->number;
        try {
            TRN_commit(context, writer, false);
        } catch (const status_exception&) {
            const QEL_STATUS* status = ERRS_status_vector();
            mine.error = status[1];
            for (int i = 2; i + 1 < QEL_STATUS_LENGTH && status[i] != STATUS_ARG_END; i += 2) {
                if (status[i] == STATUS_ARG_WIN32)
                    mine.host_error = static_cast<int>(status[i + 1]);
            }
            EXPECT_NE(TRN_fetch_state(context, mine.number), TS_COMMITTED);
            TRN_release(context, writer);
        }
    }

    ChangeHarness& c_;
    Kolvane::test::FaultFileIo& disk_;
    const int threads_;
    std::vector<std::vector<RecordBuffer*>> images_;
    std::vector<Commit> commits_;
    std::atomic<int> returned_{0};
    uint64_t syncs_ = 0;
    std::function<void(int)> at_flush_;
};

// Cuts the power and reopens; every commit the meeting made succeeded and
// is there, committed and with its record, after the power loss.
void expect_every_commit_survives_power_loss(ChangeHarness& c, std::optional<Kolvane::test::FaultFileIo>& disk,
                                             MeetingCommits& commits, int threads) {
    lose_power_and_reopen(c, disk);
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(commits.commit(t).error, 0);
        EXPECT_EQ(TIP_read_state(c.context(), commits.commit(t).number), TS_COMMITTED);
        EXPECT_EQ(c.read_fresh(commits.commit(t).record), commits.image(t));
    }
}

// Commits' states written by the leaders of their pages' flushes so far.
uint64_t leader_ends() { return PCACHE_flush_figures().leader_ends; }

}  // namespace

// Eight commits that meet share their flushes: each waits for the flush of
// its pages and then for that of its state, and the thread that leads a
// flush makes the writes of every commit queued behind it durable, so the
// eight need fewer flushes than there are commits.  Each survives a power
// loss after it returned.
TEST(TransactionEnd, CommitsThatMeetShareTheirFlushes) {
    constexpr int kThreads = 8;
    std::optional<Kolvane::test::FaultFileIo> disk(std::in_place);
    ChangeHarness c;
    ASSERT_EQ(c.reopen(), 0);  // the relation's first pages on disk
    c.commit(c.start());       // and the header's first reservation
    MeetingCommits commits(c, *disk, kThreads);
    const int flushes = commits.run();
    EXPECT_LT(flushes, kThreads) << "commits that meet share their flushes";
    EXPECT_LT(commits.syncs(), static_cast<uint64_t>(kThreads)) << "every wait for the disk counted";
    EXPECT_GE(flushes, 2) << "pages and state reach the disk by flushes of their own";
    expect_every_commit_survives_power_loss(c, disk, commits, kThreads);
}

// A flush that fails fails every commit that waits for it, each with the
// flush's own error (the host's ENOSPC here), and none is committed, in the
// process or on disk after a power loss.  No flush is tried after it: the
// file is failed for good.
TEST(TransactionEnd, AFailedFlushFailsEveryCommitWaitingForIt) {
    constexpr int kThreads = 6;
    std::optional<Kolvane::test::FaultFileIo> disk(std::in_place);
    ChangeHarness c;
    ASSERT_EQ(c.reopen(), 0);
    c.commit(c.start());  // the inventory page on disk
    MeetingCommits commits(c, *disk, kThreads);
    disk->fail_at(Kolvane::test::FaultFileIo::Call::flush, 1, ENOSPC);
    EXPECT_EQ(commits.run(), 1) << "one flush, failed: no other is trusted";
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(commits.commit(t).error, qel_io_error);
        EXPECT_EQ(commits.commit(t).host_error, ENOSPC);
    }
    lose_power_and_reopen(c, disk);
    // Every state is read before any reader starts: the header that counted
    // these numbers never reached the disk, so a transaction started now may
    // get one of them again and, committing, mark it committed itself.
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_NE(TIP_read_state(c.context(), commits.commit(t).number), TS_COMMITTED);
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_NE(c.read_fresh(commits.commit(t).record), commits.image(t));
    }
}

// The thread that leads the flush of the commits' last pages writes their
// states and hands them to the next flush; when that one fails, every
// commit whose state it carried fails with its error, those the leader
// ended for others among them.  Their previous states are back on the page
// (no state stays hidden), and none is committed on disk after a power
// loss.
TEST(TransactionEnd, AFailedFlushOfStatesALeaderWroteFailsEachOfThoseCommits) {
    constexpr int kThreads = 6;
    std::optional<Kolvane::test::FaultFileIo> disk(std::in_place);
    ChangeHarness c;
    ASSERT_EQ(c.reopen(), 0);
    c.commit(c.start());
    MeetingCommits commits(c, *disk, kThreads);
    const uint64_t ended = leader_ends();
    uint64_t carried = 0;
    commits.at_flush([&](int) {
        // The first flush after a leader wrote states carries them.
        if (!carried && leader_ends() > ended) {
            carried = leader_ends() - ended;
            disk->fail_at(Kolvane::test::FaultFileIo::Call::flush, 1, ENOSPC);
        }
    });
    commits.run();
    EXPECT_GE(carried, 2u) << "a leader wrote states of commits it did not lead";
    int failed = 0;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        if (commits.commit(t).error == 0)
            continue;  // ended before that flush
        ++failed;
        EXPECT_EQ(commits.commit(t).error, qel_io_error);
        EXPECT_EQ(commits.commit(t).host_error, ENOSPC);
        EXPECT_NE(TIP_read_state(c.context(), commits.commit(t).number), TS_COMMITTED);
    }
    EXPECT_GE(failed, static_cast<int>(carried));
    EXPECT_EQ(TIP_control(c.db())->unsynced_count, 0u);
    lose_power_and_reopen(c, disk);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const int state = TIP_read_state(c.context(), commits.commit(t).number);
        if (commits.commit(t).error == 0)
            EXPECT_EQ(state, TS_COMMITTED);
        else
            EXPECT_NE(state, TS_COMMITTED);
    }
}

// While the flush carrying states a leader wrote runs, those states are on
// the inventory page in memory, and every way of reading a state still
// answers the previous one: the page, a copy of a range of states, the
// current state.  After it, every commit is there, also after a power loss.
TEST(TransactionEnd, AStateALeaderWroteIsHiddenUntilItsFlushEnds) {
    constexpr int kThreads = 6;
    std::optional<Kolvane::test::FaultFileIo> disk(std::in_place);
    ChangeHarness c;
    ASSERT_EQ(c.reopen(), 0);
    c.commit(c.start());
    MeetingCommits commits(c, *disk, kThreads);
    int on_page = 0;
    const uint64_t ended = leader_ends();
    bool read = false;
    commits.at_flush([&](int) {
        // The first flush after a leader wrote states carries them.
        if (read || leader_ends() == ended)
            return;
        read = true;
        Kolvane::test::EngineThread reader(c.h.cache.harness, [&](EngineContext* context) {
            DatabaseRecord* database = context->database;
            EXPECT_GT(TIP_control(database)->unsynced_count, 0u);
            const int32_t per_page = TIP_per_page(context);
            for (int t = 0; t < kThreads; ++t) {
                SCOPED_TRACE("thread " + std::to_string(t));
                const int32_t number = commits.commit(t).number;
                PageWindow window;
                PageGuard guard(context, &window);
                auto* page = TIP_fetch_page(context, &window, static_cast<uint32_t>(number / per_page),
                                            kPcacheLevelRead);
                if (TIP_get_bits(TIP_states(page), number % per_page) == TS_COMMITTED)
                    ++on_page;
                guard.release();
                EXPECT_NE(TIP_read_state(context, number), TS_COMMITTED);
                EXPECT_NE(TSC_get_current_state(context, number), TS_COMMITTED);
                uint8_t states[8] = {};
                TIP_copy_states(context, states, number, number);
                EXPECT_NE(TIP_get_bits(states, number & 3), TS_COMMITTED);
            }
        });
        reader.join();
        EXPECT_EQ(reader.error(), 0);
    });
    commits.run();
    EXPECT_TRUE(read) << "no leader wrote a state";
    EXPECT_GT(on_page, 0) << "the states a leader wrote are on the page in memory";
    EXPECT_EQ(TIP_control(c.db())->unsynced_count, 0u);
    expect_every_commit_survives_power_loss(c, disk, commits, kThreads);
}

// Commits that meet with other ends' states still waiting in every unsynced
// slot: no leader writes a state then, and each commit writes its own
// through; all of them are there after a power loss.
TEST(TransactionEnd, CommitsMeetingFullUnsyncedSlotsWriteTheirOwnStates) {
    constexpr int kThreads = 4;
    std::optional<Kolvane::test::FaultFileIo> disk(std::in_place);
    ChangeHarness c;
    ASSERT_EQ(c.reopen(), 0);
    c.commit(c.start());
    TransactionInventory* control = TIP_control(c.db());
    // Numbers no transaction has, so that hiding them hides nothing.
    for (uint32_t i = 0; i < kTipUnsyncedSlots; ++i)
        control->unsynced[i] = {INT32_MAX - static_cast<int32_t>(i), TS_ACTIVE};
    control->unsynced_count = kTipUnsyncedSlots;
    auto empty = make_scope_guard([control] { control->unsynced_count = 0; });
    MeetingCommits commits(c, *disk, kThreads);
    const uint64_t ended = leader_ends();
    commits.run();
    EXPECT_EQ(leader_ends() - ended, 0u);
    EXPECT_EQ(control->unsynced_count, kTipUnsyncedSlots);
    control->unsynced_count = 0;
    expect_every_commit_survives_power_loss(c, disk, commits, kThreads);
}

// One commit stores enough records for new data pages, whose write order
// takes several levels, among others that need one: its state is left for
// a leader only with its last level, and the flushes that end before it
// leave it to go on.  Every commit, with all its records, is there after a
// power loss.
TEST(TransactionEnd, ACommitWithLevelsLeftWhenAFlushEndsGoesOnToItsLast) {
    constexpr int kThreads = 5;
    constexpr int kFirstRecords = 60;
    std::optional<Kolvane::test::FaultFileIo> disk(std::in_place);
    ChangeHarness c;
    ASSERT_EQ(c.reopen(), 0);
    c.commit(c.start());
    MeetingCommits commits(c, *disk, kThreads, kFirstRecords);
    const PcacheFlushFigures before = PCACHE_flush_figures();
    commits.run();
    const PcacheFlushFigures after = PCACHE_flush_figures();
    EXPECT_GT(after.commit_levels - before.commit_levels, static_cast<uint64_t>(kThreads))
        << "the first commit took more than one level";
    EXPECT_GT(after.leader_ends - before.leader_ends, 0u);
    expect_every_commit_survives_power_loss(c, disk, commits, kThreads);
    for (size_t i = 0; i < commits.commit(0).more.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1) + " of the first commit");
        EXPECT_EQ(c.read_fresh(commits.commit(0).more[i]), pattern_image(200, static_cast<uint8_t>(kThreads + i)));
    }
}

// A flush's end that finds writes waiting for the next flush while another
// thread holds the engine leads that flush at once: the commits the ended
// flush made durable come back and write their states themselves.  Here a
// late commit hands its page over while the meeting commits' first flush
// runs, and a thread stays inside the engine until that flush's end has
// been decided, first with every later flush sound, then with the one
// it leads failing.  Each commit that returned is there after a
// power loss with its record, each that failed is not committed, and no
// state stays hidden.
TEST(TransactionEnd, AFlushEndingWhileTheEngineIsHeldLeadsTheNextAtOnce) {
    constexpr int kThreads = 4;
    for (const bool fail_next : {false, true}) {
        SCOPED_TRACE(fail_next ? "the next flush fails" : "every flush sound");
        std::optional<Kolvane::test::FaultFileIo> disk(std::in_place);
        ChangeHarness c;
        ASSERT_EQ(c.reopen(), 0);
        c.commit(c.start());
        MeetingCommits commits(c, *disk, kThreads);
        RecordBuffer* late_image = c.buffer(pattern_image(200, kThreads));
        int32_t late_record = -1;
        int32_t late_number = 0;
        QEL_STATUS late_error = 0;
        std::atomic<bool> holding{false};
        std::unique_ptr<Kolvane::test::EngineThread> late;
        std::unique_ptr<Kolvane::test::EngineThread> holder;
        const uint64_t passed = PCACHE_flush_figures().flushes_past_ends;
        int held_flush = 0;
        commits.at_flush([&](int flush) {
            DatabaseRecord* database = c.db();
            if (held_flush && flush == held_flush + 1 && fail_next)
                disk->fail_at(Kolvane::test::FaultFileIo::Call::flush, 1, ENOSPC);
            // The flush of the meeting commits' last pages.
            if (held_flush || PCACHE_listed_commit_ends(database) == 0)
                return;
            held_flush = flush;
            const int32_t waiting = PCACHE_flush_waiters(database);
            late = std::make_unique<Kolvane::test::EngineThread>(c.h.cache.harness, [&](EngineContext* context) {
                TransactionRecord* writer = nullptr;
                late_record = store_in_new_transaction(c, context, late_image, &writer);
                late_number = writer->number;
                try {
                    TRN_commit(context, writer, false);
                } catch (const status_exception&) {
                    late_error = ERRS_status_vector()[1];
                    TRN_release(context, writer);
                }
            });
            for (int round = 0; round < 20000 && PCACHE_flush_waiters(database) <= waiting; ++round)
                THR_sleep_ms(1);
            ASSERT_GT(PCACHE_flush_waiters(database), waiting) << "the late commit waits for a flush";
            holder = std::make_unique<Kolvane::test::EngineThread>(c.h.cache.harness, [&](EngineContext*) {
                holding = true;
                // Inside the engine until the flush's end is decided (a
                // bound against a fault that never decides it).
                for (int round = 0; round < 10000 && PCACHE_flush_figures().flushes_past_ends == passed; ++round)
                    THR_sleep_ms(1);
            });
            for (int round = 0; round < 20000 && !holding; ++round)
                THR_sleep_ms(1);
        });
        commits.run();
        late->join();
        holder->join();
        EXPECT_EQ(late->error(), 0);
        EXPECT_EQ(holder->error(), 0);
        EXPECT_GT(PCACHE_flush_figures().flushes_past_ends, passed) << "the next flush was led at once";
        EXPECT_EQ(TIP_control(c.db())->unsynced_count, 0u);
        int failed = late_error != 0 ? 1 : 0;
        for (int t = 0; t < kThreads; ++t) {
            if (commits.commit(t).error != 0) {
                ++failed;
                EXPECT_EQ(commits.commit(t).error, qel_io_error);
                EXPECT_EQ(commits.commit(t).host_error, ENOSPC);
            }
        }
        if (fail_next)
            EXPECT_GT(failed, 0);
        else
            EXPECT_EQ(failed, 0);
        lose_power_and_reopen(c, disk);
        // The states first: a read may give a number out again.
        std::vector<int> states;
        for (int t = 0; t < kThreads; ++t)
            states.push_back(TIP_read_state(c.context(), commits.commit(t).number));
        const int late_state = TIP_read_state(c.context(), late_number);
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE("thread " + std::to_string(t));
            if (commits.commit(t).error == 0) {
                EXPECT_EQ(states[static_cast<size_t>(t)], TS_COMMITTED);
                EXPECT_EQ(c.read_fresh(commits.commit(t).record), commits.image(t));
            } else {
                EXPECT_NE(states[static_cast<size_t>(t)], TS_COMMITTED);
            }
        }
        if (late_error == 0) {
            EXPECT_EQ(late_state, TS_COMMITTED);
            EXPECT_EQ(c.read_fresh(late_record), pattern_image(200, kThreads));
        } else {
            EXPECT_NE(late_state, TS_COMMITTED);
        }
    }
}

// The failing transfer: a read-committed no-wait transaction changes one
// account in a statement that completes, then meets another writer's
// uncommitted change on the second account and fails with update_conflict.
// While it rolls back, the page of the first account's back version is
// held by another thread for longer than a backout waits for it.  The
// rollback must take its first change back all the same (or end dead):
// it never ends committed with its version still on the record.
TEST(TransactionEnd, RollbackTakesBackAChangeWhoseBackVersionPageIsBusy) {
    const std::vector<uint8_t> kTpbReadCommittedNoWait{qel_tpb_version3, qel_tpb_read_committed, qel_tpb_record_version,
                                                       qel_tpb_nowait};
    ChangeHarness c;
    const std::vector<uint8_t> opening = literal_bytes(200, 1);
    const int32_t debit = c.store_committed(opening);
    const int32_t credit = c.store_committed(literal_bytes(200, 2));
    for (uint8_t seed = 3; seed < 6; ++seed)
        c.store_committed(literal_bytes(200, seed));  // the first data page is full

    TransactionRecord* transfer = c.start(kTpbReadCommittedNoWait);
    const int32_t number = transfer->number;
    c.modify(transfer, debit, literal_bytes(200, 90));
    RecordAccess seen;
    seen.relation = c.relation();
    seen.number = debit;
    ASSERT_TRUE(DPG_get_record(c.context(), &seen, kPcacheLevelRead));
    PCACHE_release_page(c.context(), &seen.window);
    ASSERT_NE(seen.back_page, 0);
    ASSERT_NE(seen.back_page, seen.page) << "the back version went to another page";

    TransactionRecord* other = c.start({}, true);
    c.modify(other, credit, literal_bytes(200, 91));
    EXPECT_EQ(c.error_of([&] { c.modify(transfer, credit, literal_bytes(200, 92)); }), qel_deadlock);
    EXPECT_TRUE(is_update_conflict(c.status()));

    // Nothing of the transfer waits to be written: the rollback goes
    // straight to its undo.
    PCACHE_write_dirty(c.context(), kPcacheWriteCommit, 0);
    std::atomic<bool> held{false};
    {
        Kolvane::test::EngineThread holder(c.h.cache.harness, [&](EngineContext* context) {
            PageWindow window;
            window.page_number = seen.back_page;
            PCACHE_fetch_page(context, &window, kPcacheLevelWrite, PT_DATA);
            held = true;
            Kolvane::test::leave_engine_for(1600);
            PCACHE_release_page(context, &window);
        });
        while (!held.load())
            Kolvane::test::leave_engine_for(1);
        c.rollback(transfer);
        holder.join();
        EXPECT_EQ(holder.error(), 0);
    }
    c.rollback(other);

    const int state = TIP_read_state(c.context(), number);
    EXPECT_TRUE(state == TS_COMMITTED || state == TS_DEAD) << state;
    EXPECT_EQ(c.read_fresh(debit), opening) << "the rolled back change is not there";
    if (state == TS_COMMITTED) {
        const auto versions = c.chain(debit);
        ASSERT_FALSE(versions.empty());
        for (const auto& version : versions)
            EXPECT_NE(version.transaction, number) << "a committed rollback left a version of its own";
    }
    EXPECT_EQ(c.read_fresh(credit), literal_bytes(200, 2));
}

// An error raised in the middle of an undo (a version taken back, the next
// not yet): the transaction can no longer take everything back, so its
// rollback marks it dead, whichever undo failed (after a failed statement
// undo it cannot commit at all); readers see none of its changes, nothing
// is bugchecked and the next transaction works as usual.
TEST(TransactionEnd, UndoThatFailsLeavesTheTransactionDeadAndTheDatabaseUsable) {
    struct Case {
        const char* name;
        bool in_statement;  // the failed statement's undo fails, else the rollback's
    };
    for (const Case& test : {Case{"statement undo", true}, Case{"rollback undo", false}}) {
        SCOPED_TRACE(test.name);
        ChangeHarness c;
        const int32_t committed = c.store_committed(pattern_image(200, 1));
        REC_install_going_keys(&failing_going_keys);
        auto uninstall = make_scope_guard([] {
            REC_install_going_keys(nullptr);
            going_keys_calls_left = 0;
        });

        TransactionRecord* transaction = c.start();
        const int32_t number = transaction->number;
        std::vector<int32_t> stored{c.store(transaction, pattern_image(200, 2))};
        c.modify(transaction, committed, pattern_image(200, 3));
        if (test.in_statement) {
            Statement statement(c.context(), transaction);
            for (uint8_t seed = 4; seed < 7; ++seed)
                stored.push_back(c.raw_store(transaction, pattern_image(200, seed)));
            going_keys_calls_left = 2;  // the second backout of the statement's undo fails
            EXPECT_EQ(c.error_of([&] { statement.fail(); }), qel_random);
            // Part of the failed statement may still stand: the transaction
            // can neither commit nor prepare it, only roll back.
            going_keys_calls_left = 0;
            EXPECT_EQ(c.error_of([&] { TRN_commit(c.context(), transaction, false); }), qel_random);
            EXPECT_EQ(c.error_of([&] { TRN_commit(c.context(), transaction, true); }), qel_random);
            EXPECT_EQ(c.error_of([&] { TRN_prepare(c.context(), transaction, 0, nullptr); }), qel_random);
            EXPECT_EQ(TIP_read_state(c.context(), number), TS_ACTIVE);
        } else {
            stored.push_back(c.store(transaction, pattern_image(200, 4)));
            going_keys_calls_left = 1;
        }
        EXPECT_FALSE(ERRS_database_bugchecked(c.db()));
        going_keys_calls_left = test.in_statement ? 0 : 1;
        c.rollback(transaction);
        uninstall.dismiss();
        REC_install_going_keys(nullptr);

        EXPECT_EQ(TIP_read_state(c.context(), number), TS_DEAD) << "not every change could be taken back";
        EXPECT_FALSE(ERRS_database_bugchecked(c.db()));
        expect_none_visible(c, stored);
        EXPECT_EQ(c.read_fresh(committed), pattern_image(200, 1));

        TransactionRecord* next = c.start();
        const int32_t later = c.store(next, pattern_image(200, 9));
        c.modify(next, committed, pattern_image(200, 10));
        c.commit(next);
        EXPECT_EQ(c.read_fresh(later), pattern_image(200, 9));
        EXPECT_EQ(c.read_fresh(committed), pattern_image(200, 10));
    }
}
