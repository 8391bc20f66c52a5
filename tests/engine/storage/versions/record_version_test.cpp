// record_version_test.cpp: which version each transaction sees (snapshot,
// read committed with and without record versions, deletions, limbo),
// waiting for a writer, dead versions backed out by readers, purge and
// expunge of garbage, chains of difference versions and fragmented records
// read back whole, record buffers and the operation counters.

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <string>
#include <optional>
#include <set>
#include <vector>

#include "common/threads/scheduler.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_checks.h"
#include "engine/storage/versions/record_garbage.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/changes/transaction_end.h"
#include "tests/engine/storage/versions/record_version_fixture.h"

using namespace Kolvane;
using Kolvane::test::VersionHarness;
using Kolvane::test::literal_bytes;
using Kolvane::test::pattern_image;

namespace {

const std::vector<uint8_t> kSnapshot = {};
const std::vector<uint8_t> kReadCommittedVersions = {3, qel_tpb_read_committed, qel_tpb_record_version};
const std::vector<uint8_t> kReadCommittedWaits = {3, qel_tpb_read_committed, qel_tpb_no_record_version};
const std::vector<uint8_t> kReadCommittedNoWait = {3, qel_tpb_read_committed, qel_tpb_no_record_version,
                                                   qel_tpb_nowait};

std::vector<uint8_t> with_item(std::vector<uint8_t> tpb, uint8_t item) {
    if (tpb.empty())
        tpb.push_back(3);
    tpb.push_back(item);
    return tpb;
}

}  // namespace

// ---- snapshots and read committed ----

TEST(RecordVisibility, SnapshotKeepsTheOldVersionAfterTheWriterCommits) {
    VersionHarness v;
    const auto a = pattern_image(200, 'A');
    const auto b = pattern_image(200, 'B');
    const int32_t number = v.insert_committed(a);

    TransactionRecord* before = v.reader();
    TransactionRecord* writer = v.writer();
    v.modify(writer, number, b);
    EXPECT_EQ(v.get(before, number), a) << "the writer runs";
    v.commit(writer);
    EXPECT_EQ(v.get(before, number), a) << "committed after the snapshot began";
    EXPECT_EQ(v.scan(before).at(number), a);

    TransactionRecord* after = v.reader();
    EXPECT_EQ(v.get(after, number), b);
    EXPECT_EQ(v.chain_length(number), 2) << "the old snapshot still needs the back version";
    TRN_commit(v.context(), before, false);
    TRN_commit(v.context(), after, false);

    // Nobody needs the back version any more: the next reader purges it.
    TransactionRecord* later = v.fresh_reader();
    EXPECT_EQ(v.get(later, number), b);
    EXPECT_EQ(v.chain_length(number), 1);
    EXPECT_EQ(v.count(kRecCountPurge), 1);
    EXPECT_EQ(v.count(kRecCountIndexedRead), 4);
    TRN_commit(v.context(), later, false);
}

TEST(RecordVisibility, ReadCommittedWithRecordVersionsReadsTheLastCommittedVersion) {
    VersionHarness v;
    const auto a = pattern_image(200, 'A');
    const auto b = pattern_image(200, 'B');
    const int32_t number = v.insert_committed(a);

    TransactionRecord* reader = v.reader(kReadCommittedVersions);
    TransactionRecord* writer = v.writer();
    v.modify(writer, number, b);
    EXPECT_EQ(v.get(reader, number), a) << "no wait: the last committed version";
    v.commit(writer);
    EXPECT_EQ(v.get(reader, number), b) << "read committed sees the commit at once";
    TRN_commit(v.context(), reader, false);
}

TEST(RecordVisibility, ReadCommittedWithoutRecordVersionsWaitsForTheWriter) {
    VersionHarness v;
    const auto a = pattern_image(200, 'A');
    const auto b = pattern_image(200, 'B');
    const int32_t number = v.insert_committed(a);
    TransactionRecord* writer = v.writer();
    v.modify(writer, number, b);

    // A no-wait reader cannot wait: the read fails instead of hanging.
    TransactionRecord* impatient = v.reader(kReadCommittedNoWait);
    EXPECT_EQ(v.error_of([&] { v.get(impatient, number); }), qel_deadlock);
    TRN_commit(v.context(), impatient, false);

    // A waiting reader in another thread gets the new version once the
    // writer commits (it may also start after the commit: the answer is the
    // same, only the wait is skipped).
    std::optional<std::vector<uint8_t>> seen;
    std::atomic<bool> started{false};
    Kolvane::test::EngineThread thread(v.h.cache.harness, [&](EngineContext* context) {
        TransactionRecord* reader = TRN_start(context, static_cast<uint32_t>(kReadCommittedWaits.size()),
                                              kReadCommittedWaits.data());
        started = true;
        seen = v.get(reader, number, context);
        TRN_commit(context, reader, false);
    });
    while (!started)
        Kolvane::test::leave_engine_for(1);
    Kolvane::test::leave_engine_for(50);
    EXPECT_FALSE(thread.done()) << "it waits for the writer";
    v.commit(writer);
    thread.join();
    EXPECT_EQ(thread.error(), 0);
    EXPECT_EQ(seen, b);
}

TEST(RecordVisibility, DeletedRecordIsHiddenFromLaterSnapshotsOnly) {
    VersionHarness v;
    const auto a = pattern_image(200, 'A');
    const int32_t number = v.insert_committed(a);

    TransactionRecord* before = v.reader();
    TransactionRecord* deleter = v.writer();
    v.erase(deleter, number);
    EXPECT_EQ(v.get(deleter, number, v.other()), std::nullopt) << "its own deletion hides it";
    v.commit(deleter);

    TransactionRecord* after = v.reader();
    EXPECT_EQ(v.get(before, number), a);
    EXPECT_EQ(v.get(after, number), std::nullopt);
    EXPECT_TRUE(v.scan(after).empty());
    ASSERT_TRUE(v.header(number)) << "an older snapshot still sees it: not expunged";
    TRN_commit(v.context(), before, false);
    TRN_commit(v.context(), after, false);

    TransactionRecord* later = v.fresh_reader();
    EXPECT_EQ(v.get(later, number), std::nullopt);
    EXPECT_FALSE(v.header(number)) << "expunged with its back version";
    EXPECT_EQ(v.count(kRecCountExpunge), 1);
    TRN_commit(v.context(), later, false);
}

TEST(RecordVisibility, LimboVersionFailsTheReadUnlessLimboIsIgnored) {
    struct Case {
        const char* name;
        std::vector<uint8_t> tpb;
    };
    const Case cases[] = {
        {"snapshot", kSnapshot},
        {"read committed, record versions", kReadCommittedVersions},
        {"read committed, waiting", kReadCommittedWaits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionHarness v;
        const auto a = pattern_image(200, 'A');
        const int32_t number = v.insert_committed(a);
        TransactionRecord* writer = v.writer();
        const int32_t writer_number = writer->number;
        v.modify(writer, number, pattern_image(200, 'L'));
        v.strand_in_limbo(writer);

        TransactionRecord* reader = v.reader(c.tpb);
        EXPECT_EQ(v.error_of([&] { v.get(reader, number); }), qel_rec_in_limbo);
        EXPECT_EQ(v.status()[2], STATUS_ARG_NUMBER);
        EXPECT_EQ(v.status()[3], writer_number);
        TransactionRecord* ignoring = v.reader(with_item(c.tpb, qel_tpb_ignore_limbo));
        EXPECT_EQ(v.get(ignoring, number), a) << "passed over like an uncommitted version";
        TRN_commit(v.context(), reader, false);
        TRN_commit(v.context(), ignoring, false);
    }
}

// ---- dead versions ----

TEST(RecordGarbage, ReaderBacksOutADeadVersion) {
    struct Case {
        const char* name;
        bool differences;  // the back version stored as differences
        bool deletion;     // the dead version is a deleted stub
    };
    const Case cases[] = {
        {"whole back version on the same page", false, false},
        {"differences back version", true, false},
        {"dead deletion", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionHarness v;
        const auto a = pattern_image(200, 'A');
        TransactionRecord* inserter = v.writer();
        const int32_t inserter_number = inserter->number;
        const int32_t number = v.insert(inserter, a);
        v.commit(inserter);
        TransactionRecord* writer = v.writer();
        if (c.deletion)
            v.erase(writer, number);
        else
            v.modify(writer, number, pattern_image(200, 'D'), c.differences);
        v.kill(writer);

        TransactionRecord* reader = v.reader();
        EXPECT_EQ(v.get(reader, number), a);
        const auto restored = v.header(number);
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->transaction, inserter_number) << "the committed version is primary again";
        EXPECT_EQ(restored->back_page, 0);
        EXPECT_EQ(restored->flags & (RECF_OLD_VERSION | RECF_DIFFERENCES | RECF_DELETED), 0);
        EXPECT_EQ(v.chain_length(number), 1);
        EXPECT_EQ(v.count(kRecCountBackout), 1);
        EXPECT_EQ(v.get(reader, number), a) << "and reads the same afterwards";
        TRN_commit(v.context(), reader, false);
    }
}

TEST(RecordGarbage, DeadInsertIsRemovedAndItsPageFreed) {
    VersionHarness v;
    TransactionRecord* writer = v.writer();
    const int32_t number = v.insert(writer, pattern_image(200, 'D'));
    const int32_t page = v.header(number)->page;
    v.kill(writer);
    TransactionRecord* reader = v.reader();
    EXPECT_TRUE(v.scan(reader).empty());
    EXPECT_FALSE(v.header(number));
    EXPECT_TRUE(v.is_free(page)) << "its only record went: the data page is released";
    TRN_commit(v.context(), reader, false);
}

TEST(RecordGarbage, AttachmentFlagsDecideWhoCollects) {
    for (uint32_t flag : {ATT_no_gc, ATT_notify_gc}) {
        SCOPED_TRACE(flag);
        VersionHarness v;
        const auto a = pattern_image(200, 'A');
        const int32_t number = v.insert_committed(a);
        TransactionRecord* writer = v.writer();
        v.modify(writer, number, pattern_image(200, 'D'), true);
        v.kill(writer);

        v.h.cache.harness.attachment()->flags |= flag;
        TransactionRecord* reader = v.reader();
        EXPECT_EQ(v.get(reader, number), a) << "stepped over";
        EXPECT_EQ(v.chain_length(number), 2) << "nothing removed";
        EXPECT_EQ(v.count(kRecCountBackout), 0);
        const int32_t sequence = number / v.db()->records_per_page;
        if (flag == ATT_notify_gc) {
            EXPECT_TRUE(BITMAP_contains(v.relation()->garbage, sequence)) << "noted for the collector";
            EXPECT_TRUE(v.db()->flags & DBB_gc_pending);
        } else {
            EXPECT_FALSE(BITMAP_contains(v.relation()->garbage, sequence));
        }
        TRN_commit(v.context(), reader, false);
        v.h.cache.harness.attachment()->flags &= ~flag;
        BITMAP_free(v.relation()->garbage);
        v.relation()->garbage = nullptr;
    }
}

// ---- differences and fragments ----

TEST(RecordVersions, ChainOfDifferenceVersionsReadsBackExactly) {
    VersionHarness v;
    std::vector<std::vector<uint8_t>> images;
    for (uint8_t seed : {'1', '2', '3', '4', '5'}) {
        auto image = pattern_image(200, 'x');
        image[10 + seed] = seed;  // each version differs from the one before in a few bytes
        image[150] = seed;
        images.push_back(image);
    }
    std::vector<TransactionRecord*> snapshots;
    const int32_t number = v.insert_committed(images[0]);
    snapshots.push_back(v.reader());
    for (size_t i = 1; i < images.size(); ++i) {
        TransactionRecord* writer = v.writer();
        v.modify(writer, number, images[i], true);
        v.commit(writer);
        snapshots.push_back(v.reader());
    }
    const auto newest = v.header(number);
    ASSERT_TRUE(newest);
    EXPECT_TRUE(newest->flags & RECF_DIFFERENCES) << "the back versions are differences";
    EXPECT_EQ(v.chain_length(number), 5);
    for (size_t i = 0; i < snapshots.size(); ++i)
        EXPECT_EQ(v.get(snapshots[i], number), images[i]) << "snapshot " << i;
    // Oldest snapshot last, reading newest to oldest again through REC_next.
    for (size_t i = snapshots.size(); i-- > 0;)
        EXPECT_EQ(v.scan(snapshots[i]).at(number), images[i]) << "snapshot " << i;
    for (TransactionRecord* snapshot : snapshots)
        TRN_commit(v.context(), snapshot, false);

    // The purge materialises each difference version while it deletes it.
    TransactionRecord* later = v.fresh_reader();
    EXPECT_EQ(v.get(later, number), images.back());
    EXPECT_EQ(v.chain_length(number), 1);
    EXPECT_FALSE(v.header(number)->flags & RECF_DIFFERENCES);
    EXPECT_EQ(v.get(later, number), images.back());
    TRN_commit(v.context(), later, false);
}

TEST(RecordVersions, FragmentedRecordReadsBackWhole) {
    VersionHarness v(3000);  // three times the page size
    const auto a = literal_bytes(3000, 3);
    const auto b = literal_bytes(3000, 9);
    const int32_t number = v.insert_committed(a);
    ASSERT_TRUE(v.header(number)->flags & RECF_CONTINUED);

    TransactionRecord* before = v.reader();
    TransactionRecord* writer = v.writer();
    v.modify(writer, number, b);
    v.commit(writer);
    TransactionRecord* after = v.reader();
    EXPECT_EQ(v.get(before, number), a) << "a big back version";
    EXPECT_EQ(v.get(after, number), b);

    // The back version's fragment pages are freed with it.
    RecordAccess back = v.position(number);
    ASSERT_TRUE(DPG_fetch_back_version(v.context(), &back, kPcacheLevelRead, 1));
    ASSERT_TRUE(back.flags & RECF_CONTINUED);
    const int32_t fragment_page = back.fragment_page;
    PCACHE_release_page(v.context(), &back.window);
    TRN_commit(v.context(), before, false);
    TRN_commit(v.context(), after, false);
    TransactionRecord* later = v.fresh_reader();
    EXPECT_EQ(v.get(later, number), b);
    EXPECT_EQ(v.chain_length(number), 1);
    EXPECT_TRUE(v.is_free(fragment_page));
    TRN_commit(v.context(), later, false);
}

TEST(RecordGarbage, DeadBigVersionIsBackedOutWithItsFragments) {
    VersionHarness v(3000);
    const auto a = literal_bytes(3000, 3);
    const int32_t number = v.insert_committed(a);
    TransactionRecord* writer = v.writer();
    v.modify(writer, number, literal_bytes(3000, 5));
    RecordAccess dead = v.position(number);
    const int32_t fragment_page = dead.fragment_page;
    PCACHE_release_page(v.context(), &dead.window);
    ASSERT_NE(fragment_page, 0);
    v.kill(writer);

    TransactionRecord* reader = v.reader();
    EXPECT_EQ(v.get(reader, number), a);
    EXPECT_EQ(v.chain_length(number), 1);
    EXPECT_TRUE(v.is_free(fragment_page)) << "the dead version's fragments";
    EXPECT_EQ(v.get(reader, number), a);
    TRN_commit(v.context(), reader, false);
}

// ---- walking, counters, buffers, formats ----

TEST(RecordVersions, NextShowsOnlyVisibleRecordsInEitherDirection) {
    VersionHarness v;
    TransactionRecord* committed = v.writer();
    const int32_t first = v.insert(committed, pattern_image(200, 'a'));
    const int32_t deleted = v.insert(committed, pattern_image(200, 'b'));
    const int32_t last = v.insert(committed, pattern_image(200, 'c'));
    v.commit(committed);
    v.erase_committed(deleted);
    TransactionRecord* running = v.writer();
    const int32_t uncommitted = v.insert(running, pattern_image(200, 'u'));

    TransactionRecord* reader = v.reader();
    const auto forward = v.scan(reader);
    EXPECT_EQ(forward.size(), 2u);
    EXPECT_TRUE(forward.count(first) && forward.count(last));
    EXPECT_FALSE(forward.count(uncommitted));
    EXPECT_EQ(v.scan(reader, kRecScanBackward), forward);
    EXPECT_EQ(v.count(kRecCountSequentialRead), 4);
    TRN_commit(v.context(), reader, false);
    v.commit(running);
}

// A walk goes on from the data page of its last record while that page is
// unchanged; pages that change between two steps (records erased and stored
// on them, a dead writer's records backed out and their pages freed by the
// walk itself) send it back through the pointer page.  Either way it sees
// exactly the records its snapshot sees, in order, in both directions.
TEST(RecordVersions, WalkSeesExactlyTheSnapshotWhilePagesChangeUnderIt) {
    VersionHarness v;
    std::set<int32_t> visible;
    TransactionRecord* first = v.writer();
    for (int i = 0; i < 12; ++i)
        visible.insert(v.insert(first, pattern_image(200, static_cast<char>('a' + i))));
    v.commit(first);
    TransactionRecord* doomed = v.writer();
    std::set<int32_t> dead_pages;
    for (int i = 0; i < 12; ++i)
        dead_pages.insert(v.header(v.insert(doomed, pattern_image(200, static_cast<char>('A' + i))))->page);
    v.kill(doomed);
    TransactionRecord* second = v.writer();
    for (int i = 0; i < 12; ++i)
        visible.insert(v.insert(second, pattern_image(200, static_cast<char>('m' + i))));
    v.commit(second);
    for (int32_t number : visible)
        dead_pages.erase(v.header(number)->page);
    ASSERT_FALSE(dead_pages.empty()) << "the dead records fill pages of their own";

    for (const uint16_t flags : {uint16_t{0}, kRecScanBackward}) {
        TransactionRecord* reader = v.fresh_reader();
        RecordAccess rpb;
        rpb.relation = v.relation();
        std::vector<int32_t> seen;
        std::set<int32_t> added;
        std::set<int32_t> erased;
        while (REC_next(v.context(), &rpb, 0, reader, v.db()->permanent_pool, flags)) {
            seen.push_back(rpb.number);
            // Between two steps another attachment erases the record after
            // this one and stores a new one: the first stays visible to the
            // reader's snapshot, the second is not.
            const int32_t ahead = flags ? rpb.number - 1 : rpb.number + 1;
            if (visible.count(ahead) && seen.size() % 3 == 0) {
                TransactionRecord* changer = v.writer();
                v.erase(changer, ahead);
                erased.insert(ahead);
                added.insert(v.insert(changer, pattern_image(200, 'z')));
                v.commit(changer);
            }
        }
        BlockPool::release(rpb.record);
        std::vector<int32_t> expected(visible.begin(), visible.end());
        if (flags)
            std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected) << (flags ? "backward" : "forward");
        EXPECT_FALSE(erased.empty());
        for (int32_t number : added)
            dead_pages.erase(v.header(number)->page);  // a freed page may take a new record
        for (int32_t page : dead_pages)
            EXPECT_TRUE(v.is_free(page)) << "page " << page << " lost its last record to the walk's backout";
        TRN_commit(v.context(), reader, false);
        // The next round's snapshot sees what this round's changers left.
        for (int32_t number : erased)
            visible.erase(number);
        visible.insert(added.begin(), added.end());
    }
}

TEST(RecordVersions, OperationCountersGrowByRelationAndNeverGoNegative) {
    VersionHarness v;
    RelationBlock* far = DPG_relation(v.context(), 300);
    REC_count_operation(v.context(), kRecCountUpdate, far, false);
    REC_count_operation(v.context(), kRecCountUpdate, v.relation(), false);
    REC_count_operation(v.context(), kRecCountUpdate, v.relation(), true);
    REC_count_operation(v.context(), kRecCountUpdate, v.relation(), true);
    AttachmentRecord* attachment = v.h.cache.harness.attachment();
    EXPECT_EQ(REC_operation_count(attachment, kRecCountUpdate, 300), 1);
    EXPECT_EQ(REC_operation_count(attachment, kRecCountUpdate, VersionHarness::relation_id), 0);
    EXPECT_EQ(REC_operation_count(attachment, kRecCountInsert, 300), 0);
    REC_release_operation_counters(attachment);
    EXPECT_EQ(REC_operation_count(attachment, kRecCountUpdate, 300), 0);
}

TEST(RecordBuffers, ScratchBuffersAreReusedAndGrownInTheirList) {
    VersionHarness v;
    RecordBuffer* first = REC_gc_record_buffer(v.context(), v.relation());
    RecordBuffer* second = REC_gc_record_buffer(v.context(), v.relation());
    EXPECT_NE(first, second) << "the first is in use";
    EXPECT_EQ(BlockPool::block_type(first), kRecBufferType);
    EXPECT_GE(BlockPool::block_size(first), size_t{200} + kRecBufferSlack);
    first->flags &= ~kRbfScratchBusy;
    EXPECT_EQ(REC_gc_record_buffer(v.context(), v.relation()), first);

    // A larger format replaces the buffer inside the list, contents kept.
    RecordFormat wide{400, 0, 2};
    first->data()[7] = 77;
    RecordAccess access;
    access.relation = v.relation();
    access.record = first;
    RecordBuffer* grown = REC_make_record_buffer(v.context(), &access, &wide, nullptr);
    EXPECT_EQ(grown->capacity, 400);
    EXPECT_EQ(grown->data()[7], 77);
    EXPECT_TRUE(grown->flags & kRbfScratchBusy);
    bool listed = false;
    for (uint16_t i = 0; i < v.relation()->gc_buffer_count; ++i)
        listed |= v.relation()->gc_buffers[i] == grown;
    EXPECT_TRUE(listed);

    // A busy buffer that is not in the list is an internal error.
    RecordAccess stray;
    stray.relation = v.relation();
    stray.record = REC_make_record_buffer(v.context(), &stray, v.format(), v.db()->permanent_pool);
    stray.record->flags |= kRbfScratchBusy;
    EXPECT_EQ(v.error_of([&] { REC_make_record_buffer(v.context(), &stray, &wide, nullptr); }), qel_bug_check);
}

TEST(RecordBuffers, UnknownFormatIsAnErrorNotACrash) {
    VersionHarness v;
    const int32_t number = v.insert_committed(pattern_image(200, 'A'));
    RecordAccess rpb = v.position(number, kPcacheLevelWrite);
    PCACHE_mark_page(v.context(), &rpb.window);
    rpb.format_number = 9;
    DPG_update_header(v.context(), &rpb);
    PCACHE_release_page(v.context(), &rpb.window);
    TransactionRecord* reader = v.reader();
    EXPECT_EQ(v.error_of([&] { v.get(reader, number); }), qel_random);
    TRN_commit(v.context(), reader, false);
}

// ---- the duplicate check ----

TEST(RecordVersions, DuplicateCheckTellsWhetherTheHolderIsAlive) {
    VersionHarness v;
    TransactionRecord* inserter = v.writer();
    const int32_t alive = v.insert(inserter, pattern_image(200, 'A'));
    const int32_t gone = v.insert(inserter, pattern_image(200, 'G'));
    v.commit(inserter);
    v.erase_committed(gone);
    TransactionRecord* running = v.writer();
    const int32_t pending = v.insert(running, pattern_image(200, 'P'));
    TransactionRecord* dead = v.writer();
    const int32_t dead_one = v.insert(dead, pattern_image(200, 'D'));
    v.kill(dead);

    TransactionRecord* checker = v.reader({3, qel_tpb_nowait});
    auto check = [&](int32_t number, bool flag) {
        RecordAccess rpb;
        rpb.relation = v.relation();
        rpb.number = number;
        const bool answer = REC_check_duplicate(v.context(), &rpb, checker, v.db()->permanent_pool, flag);
        BlockPool::release(rpb.record);
        return answer;
    };
    EXPECT_TRUE(check(alive, false));
    EXPECT_FALSE(check(gone, false));
    EXPECT_FALSE(check(pending, true)) << "undecided: the inverse of the flag";
    EXPECT_TRUE(check(pending, false));
    EXPECT_FALSE(check(dead_one, false)) << "backed out: gone";
    EXPECT_FALSE(v.header(dead_one));
    TRN_commit(v.context(), checker, false);
    v.commit(running);
}

TEST(RecordGarbage, StayingListHoldsEveryVersionButDeletedStubs) {
    VersionHarness v;
    std::vector<std::vector<uint8_t>> images;
    for (uint8_t seed : {'1', '2', '3'}) {
        auto image = pattern_image(200, 'y');
        image[20 + seed] = seed;
        images.push_back(image);
    }
    const int32_t number = v.insert_committed(images[0]);
    std::vector<TransactionRecord*> snapshots{v.reader()};  // keep every version needed
    for (size_t i = 1; i < images.size(); ++i) {
        TransactionRecord* writer = v.writer();
        v.modify(writer, number, images[i], true);
        v.commit(writer);
        snapshots.push_back(v.reader());
    }
    v.erase_committed(number);
    ASSERT_EQ(v.chain_length(number), 4);

    RecordAccess access = v.position(number);
    PCACHE_release_page(v.context(), &access.window);
    access.window = PageWindow{};
    StackNode* staying = nullptr;
    EXPECT_EQ(REC_list_staying(v.context(), &access, &staying), 3) << "the deleted stub has no data";
    std::vector<std::vector<uint8_t>> listed;  // popped oldest first
    while (staying) {
        auto* record = static_cast<RecordBuffer*>(EPOOL_stack_pop(&staying));
        listed.emplace_back(record->data(), record->data() + 200);
        BlockPool::release(record);
    }
    EXPECT_EQ(listed, (std::vector<std::vector<uint8_t>>{images[0], images[1], images[2]}));
    for (TransactionRecord* snapshot : snapshots)
        TRN_commit(v.context(), snapshot, false);
}

// ---- damaged chains read from disk ----

namespace {

// Rewrites the stored header of a line in place (the page marked), as a
// damaged disk would have it.
void patch_line(VersionHarness& v, int32_t page, uint16_t line, const std::function<void(StoredContinuedHeader*)>& change) {
    PageWindow window;
    window.page_number = page;
    uint8_t* image = PCACHE_fetch_page(v.context(), &window, kPcacheLevelWrite, PT_DATA);
    PCACHE_mark_page(v.context(), &window);
    const RecordPage* data = reinterpret_cast<const RecordPage*>(image);
    change(reinterpret_cast<StoredContinuedHeader*>(image + data->lines()[line].offset));
    PCACHE_release_page(v.context(), &window);
}

// The places of the versions of a record, newest first.
std::vector<std::pair<int32_t, uint16_t>> chain_places(VersionHarness& v, int32_t number) {
    RecordAccess rpb = v.position(number);
    std::vector<std::pair<int32_t, uint16_t>> places{{rpb.page, rpb.line}};
    while (rpb.back_page) {
        DPG_fetch_back_version(v.context(), &rpb, kPcacheLevelRead, 1);
        places.emplace_back(rpb.page, rpb.line);
    }
    PCACHE_release_page(v.context(), &rpb.window);
    return places;
}

std::string status_text(const QEL_STATUS* status) {
    return status[2] == STATUS_ARG_STRING ? reinterpret_cast<const char*>(status[3]) : "";
}

}  // namespace

// Each case: a record whose newest version is an uncommitted one of a
// writer that is still active (the reader steps back) or dead (the reader
// backs it out), and a damaged field on the way.  Before, these looped for
// ever, read a record's version as another's, or emptied another record's
// line; now each is corruption naming the page, and the other record stays.
TEST(RecordVersionDamage, BackPointersThatLeadNowhereSoundAreCorruption) {
    struct Case {
        const char* name;
        bool writer_dead;
        // The chain's places, newest first, and the neighbour's primary place.
        std::function<void(VersionHarness&, const std::vector<std::pair<int32_t, uint16_t>>&,
                           std::pair<int32_t, uint16_t>)>
            damage;
        const char* found;
    };
    const Case cases[] = {
        {"back pointer naming its own line", false,
         [](VersionHarness& v, const auto& chain, auto) {
             patch_line(v, chain[0].first, chain[0].second, [&](StoredContinuedHeader* h) {
                 h->back_page = chain[0].first;
                 h->back_line = chain[0].second;
             });
         },
         "page chain loops"},
        {"back pointer naming line 0, another record's primary version (backed out)", true,
         [](VersionHarness& v, const auto& chain, auto neighbour) {
             patch_line(v, chain[0].first, chain[0].second, [&](StoredContinuedHeader* h) {
                 h->back_page = neighbour.first;
                 h->back_line = neighbour.second;
             });
         },
         "back pointer names no back version"},
        {"back pointer naming line 0, another record's primary version (stepped over)", false,
         [](VersionHarness& v, const auto& chain, auto neighbour) {
             patch_line(v, chain[0].first, chain[0].second, [&](StoredContinuedHeader* h) {
                 h->back_page = neighbour.first;
                 h->back_line = neighbour.second;
             });
         },
         "back pointer names no back version"},
        {"back version marked a fragment", false,
         [](VersionHarness& v, const auto& chain, auto) {
             patch_line(v, chain[1].first, chain[1].second,
                        [](StoredContinuedHeader* h) { h->flags = RECF_FRAGMENT; });
         },
         "back pointer names no back version"},
        {"back versions naming each other", false,
         [](VersionHarness& v, const auto& chain, auto) {
             patch_line(v, chain[2].first, chain[2].second, [&](StoredContinuedHeader* h) {
                 h->back_page = chain[1].first;
                 h->back_line = chain[1].second;
             });
         },
         "page chain loops"},
        {"writer above the next transaction", false,
         [](VersionHarness& v, const auto& chain, auto) {
             patch_line(v, chain[0].first, chain[0].second,
                        [&](StoredContinuedHeader* h) { h->transaction = v.db()->next_transaction + 100; });
         },
         "record version of an unknown transaction"},
        {"writer below zero", false,
         [](VersionHarness& v, const auto& chain, auto) {
             patch_line(v, chain[0].first, chain[0].second, [](StoredContinuedHeader* h) { h->transaction = -5; });
         },
         "record version of an unknown transaction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionHarness v;
        TransactionRecord* early = v.reader();  // sees none of the versions: walks the whole chain
        const int32_t neighbour = v.insert_committed(pattern_image(200, 1));
        const int32_t number = v.insert_committed(pattern_image(200, 2));
        TransactionRecord* changer = v.writer();
        v.modify(changer, number, pattern_image(200, 3));
        v.commit(changer);
        TransactionRecord* writer = v.writer();
        v.modify(writer, number, pattern_image(200, 4));
        if (c.writer_dead)
            v.kill(writer);
        const auto chain = chain_places(v, number);
        ASSERT_EQ(chain.size(), 3u);
        RecordAccess first = v.position(neighbour);
        const std::pair<int32_t, uint16_t> neighbour_place{first.page, first.line};
        PCACHE_release_page(v.context(), &first.window);
        c.damage(v, chain, neighbour_place);

        EXPECT_EQ(v.error_of([&] { v.get(early, number); }), qel_db_corrupt);
        EXPECT_NE(status_text(v.status()).find("page " + std::to_string(chain[0].first)), std::string::npos);
        EXPECT_NE(status_text(v.status()).find(c.found), std::string::npos) << status_text(v.status());
        TransactionRecord* reader = v.reader();
        EXPECT_EQ(v.get(reader, neighbour), pattern_image(200, 1)) << "the other record stays";
    }
}

TEST(RecordVersionDamage, AFragmentChainThatComesBackIsCorruption) {
    VersionHarness v(3000);
    const std::vector<uint8_t> image = literal_bytes(3000);
    const int32_t number = v.insert_committed(image);
    TransactionRecord* reader = v.reader();
    ASSERT_EQ(v.get(reader, number), image);
    const RecordAccess head = *v.header(number);
    ASSERT_TRUE(head.flags & RECF_CONTINUED);

    // The first fragment names itself as its continuation.
    patch_line(v, head.fragment_page, head.fragment_line, [&](StoredContinuedHeader* h) {
        h->flags |= RECF_CONTINUED;
        h->fragment_page = head.fragment_page;
        h->fragment_line = head.fragment_line;
    });
    EXPECT_EQ(v.error_of([&] { v.get(reader, number); }), qel_db_corrupt);
    EXPECT_NE(status_text(v.status()).find("page chain loops"), std::string::npos) << status_text(v.status());

    // The head names a line that is no fragment (itself).
    patch_line(v, head.page, head.line, [&](StoredContinuedHeader* h) {
        h->fragment_page = head.page;
        h->fragment_line = head.line;
    });
    EXPECT_EQ(v.error_of([&] { v.get(reader, number); }), qel_db_corrupt);
}

// A whole version's compressed bytes damaged on disk: reading it by number
// or in a walk, also one keeping its page, is a bugcheck (the image is
// checked against the buffer and the format's length), never a write past
// the record buffer, and the page is not left latched.
TEST(RecordVersionDamage, ADamagedCompressedImageIsABugcheck) {
    struct Case {
        const char* name;
        std::function<void(uint8_t* data, size_t length)> damage;
    };
    const Case cases[] = {
        {"only padding: unpacks to no byte",
         [](uint8_t* data, size_t length) { std::fill(data, data + length, uint8_t{0}); }},
        {"repeat runs past the record's end",
         [](uint8_t* data, size_t length) {
             std::fill(data, data + length, uint8_t{0});
             data[0] = 0x80;  // 128 copies, twice: more than the record holds
             data[2] = 0x80;
         }},
        {"a literal run past the stored bytes",
         [](uint8_t* data, size_t length) {
             std::fill(data, data + length, uint8_t{0});
             data[length - 1] = 0x7F;
         }},
        {"a short literal run: unpacks to too few bytes",
         [](uint8_t* data, size_t length) {
             std::fill(data, data + length, uint8_t{0});
             data[0] = 0x02;
         }},
    };
    enum Read { by_number, walk, walk_keeping_page };
    for (const Read read : {by_number, walk, walk_keeping_page}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (read == by_number ? " (by number)"
                                                : read == walk    ? " (walk)"
                                                                  : " (walk keeping its page)"));
            VersionHarness v;
            const int32_t number = v.insert_committed(pattern_image(200, 1));
            const RecordAccess head = *v.header(number);
            ASSERT_FALSE(head.flags & RECF_CONTINUED);
            PageWindow window;
            window.page_number = head.page;
            uint8_t* image = PCACHE_fetch_page(v.context(), &window, kPcacheLevelWrite, PT_DATA);
            PCACHE_mark_page(v.context(), &window);
            const RecordPageLine entry = reinterpret_cast<const RecordPage*>(image)->lines()[head.line];
            c.damage(image + entry.offset + kDpgRecordHeaderSize, entry.length - kDpgRecordHeaderSize);
            PCACHE_release_page(v.context(), &window);

            TransactionRecord* reader = v.reader();
            if (read == by_number)
                EXPECT_EQ(v.error_of([&] { v.get(reader, number); }), qel_bug_check);
            else
                EXPECT_EQ(v.error_of([&] { v.scan(reader, read == walk ? 0 : kRecScanKeepPage); }), qel_bug_check);
            int latched = 0;
            for (auto& buffer : v.context()->database->page_cache->buffers)
                latched += PCACHE_latch_grants_of(buffer.get(), v.context());
            EXPECT_EQ(latched, 0);
        }
    }
}

// A version read only as far as a prefix is still checked whole: an image
// that unpacks to fewer bytes than the record's is a bugcheck when the
// prefix is completed, or at once when it ends short of the prefix, and
// either leaves no latch held.
TEST(RecordVersions, AVersionReadAsFarAsAPrefixIsCheckedWhenCompleted) {
    struct Case {
        const char* name;
        uint16_t prefix;
        bool read_in_part;  // the damage lies past the prefix
    };
    const Case cases[] = {
        {"damage past the prefix", 10, true},
        {"an image ending short of the prefix", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionHarness v;
        const int32_t number = v.insert_committed(pattern_image(200, 1));
        const RecordAccess head = *v.header(number);
        PageWindow window;
        window.page_number = head.page;
        uint8_t* image = PCACHE_fetch_page(v.context(), &window, kPcacheLevelWrite, PT_DATA);
        PCACHE_mark_page(v.context(), &window);
        const RecordPageLine entry = reinterpret_cast<const RecordPage*>(image)->lines()[head.line];
        // One literal of 12 bytes, then empty runs: 12 bytes of 200.
        uint8_t* data = image + entry.offset + kDpgRecordHeaderSize;
        std::fill(data, data + entry.length - kDpgRecordHeaderSize, uint8_t{0});
        data[0] = 12;
        PCACHE_release_page(v.context(), &window);

        TransactionRecord* reader = v.reader();
        RecordAccess rpb;
        rpb.relation = v.relation();
        rpb.prefix_format = REC_find_format(v.relation(), head.format_number);
        rpb.prefix_length = c.prefix;
        bool in_part = false;
        EXPECT_EQ(v.error_of([&] {
                      if (!REC_next(v.context(), &rpb, 0, reader, v.db()->permanent_pool, kRecScanKeepPage))
                          return;
                      in_part = rpb.access_flags & RAF_PREFIX;
                      REC_complete_version(v.context(), &rpb);
                  }),
                  qel_bug_check);
        EXPECT_EQ(in_part, c.read_in_part);
        REC_release_kept_page(v.context(), &rpb);
        int latched = 0;
        for (auto& buffer : v.context()->database->page_cache->buffers)
            latched += PCACHE_latch_grants_of(buffer.get(), v.context());
        EXPECT_EQ(latched, 0);
        BlockPool::release(rpb.record);
    }
}

// A scan that keeps each record's page held (kRecScanKeepPage) sees exactly
// what a plain scan sees, over pages that mix every kind of line: committed
// records, deleted stubs, an insert still running, records changed after the
// reader's snapshot (whole and differences back versions), a dead writer's
// versions the scan itself backs out, and records split into fragments.
// Between two steps it holds the page of the record just read or nothing,
// and nothing once it ends.
TEST(RecordVersions, AScanKeepingItsPageSeesWhatAPlainScanSees) {
    // REC_next itself, and its inline step on a kept page.
    for (const bool inline_step : {false, true})
    for (const uint16_t length : {uint16_t{60}, uint16_t{3000}}) {
        SCOPED_TRACE(testing::Message() << length << (inline_step ? " inline" : ""));
        VersionHarness v(length);
        auto image = [&](int i) { return pattern_image(length, static_cast<char>('a' + i % 26)); };
        std::vector<int32_t> numbers;
        TransactionRecord* first = v.writer();
        for (int i = 0; i < 40; ++i)
            numbers.push_back(v.insert(first, image(i)));
        v.commit(first);
        for (int i = 3; i < 40; i += 7)
            v.erase_committed(numbers[i]);
        TransactionRecord* running = v.writer();
        v.insert(running, image(50));
        TransactionRecord* dead = v.writer();
        for (int i = 5; i < 40; i += 9)
            v.modify(dead, numbers[i], image(60), i % 2 == 0);
        v.kill(dead);

        TransactionRecord* reader = v.reader();
        auto next_keeping = [&](RecordAccess* access) {
            BlockPool* pool = v.db()->permanent_pool;
            return inline_step ? REC_next_on_kept_page(v.context(), access, reader, pool, kRecScanKeepPage)
                               : REC_next(v.context(), access, 0, reader, pool, kRecScanKeepPage);
        };
        TransactionRecord* later = v.writer();
        for (int i = 1; i < 40; i += 6)
            v.modify(later, numbers[i], image(70), i % 4 == 1);
        v.commit(later);

        // The kept scan goes first: it meets the dead versions.
        std::map<int32_t, std::vector<uint8_t>> kept;
        RecordAccess rpb;
        rpb.relation = v.relation();
        PageCacheControl* cache = v.db()->page_cache;
        auto latches = [&] {
            int held = 0;
            for (auto& buffer : cache->buffers)
                held += PCACHE_latch_grants_of(buffer.get(), v.context());
            return held;
        };
        int steps_on_kept_pages = 0;
        while (next_keeping(&rpb)) {
            kept[rpb.number] = std::vector<uint8_t>(rpb.record->data(), rpb.record->data() + length);
            if (rpb.access_flags & RAF_PAGE_KEPT) {
                ++steps_on_kept_pages;
                EXPECT_EQ(latches(), 1) << "record " << rpb.number;
                EXPECT_EQ(rpb.window.page_number, rpb.page);
            } else {
                EXPECT_EQ(latches(), 0) << "record " << rpb.number;
            }
        }
        EXPECT_EQ(latches(), 0);
        EXPECT_FALSE(rpb.access_flags & RAF_PAGE_KEPT);
        EXPECT_GE(v.count(kRecCountBackout), 1);
        const auto plain = v.scan(reader);
        EXPECT_GT(plain.size(), 20u);
        EXPECT_EQ(kept, plain);
        if (length < 1000)
            EXPECT_GT(steps_on_kept_pages, 0);
        else
            EXPECT_EQ(steps_on_kept_pages, 0) << "a record in fragments is read the general way";
        BlockPool::release(rpb.record);

        // Released by the caller in the middle, the scan goes on unheld.
        RecordAccess part;
        part.relation = v.relation();
        size_t seen = 0;
        while (next_keeping(&part)) {
            ++seen;
            if (seen % 2)
                REC_release_kept_page(v.context(), &part);
        }
        EXPECT_EQ(seen, plain.size());
        EXPECT_EQ(latches(), 0);
        BlockPool::release(part.record);

        // Read only as far as a prefix while the page is kept (the first
        // record read whole gives the format), then completed: the same
        // records, each first whole after its completion.
        RecordAccess prefixed;
        prefixed.relation = v.relation();
        prefixed.prefix_length = 10;
        std::map<int32_t, std::vector<uint8_t>> completed;
        int prefix_reads = 0;
        while (next_keeping(&prefixed)) {
            prefixed.prefix_format = prefixed.record->format;
            const std::vector<uint8_t>& whole = plain.at(prefixed.number);
            if (prefixed.access_flags & RAF_PREFIX) {
                ++prefix_reads;
                EXPECT_TRUE(prefixed.access_flags & RAF_PAGE_KEPT);
                EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 10, prefixed.record->data()));
                REC_complete_version(v.context(), &prefixed);
                EXPECT_FALSE(prefixed.access_flags & RAF_PREFIX);
                EXPECT_EQ(latches(), 1) << "record " << prefixed.number;
            }
            completed[prefixed.number] =
                std::vector<uint8_t>(prefixed.record->data(), prefixed.record->data() + length);
        }
        EXPECT_EQ(completed, plain);
        EXPECT_EQ(latches(), 0);
        if (length < 1000)
            EXPECT_GT(prefix_reads, 0);
        else
            EXPECT_EQ(prefix_reads, 0);
        BlockPool::release(prefixed.record);
        TRN_commit(v.context(), reader, false);
        v.commit(running);
    }
}

// A writer one reader saw committed is taken as committed for its next
// versions without asking for its state again, and only by that reader: one
// access walked in turn by a reader that began after the writer's commit
// and by one that began before it gives each exactly its own snapshot,
// never a running writer's rows, whatever the access saw last.  The writer
// also replaced some older records and erased the ones between, so that a
// deleted stub follows a row the scan kept, by the same known writer.
TEST(RecordVersions, AWriterSeenCommittedIsSoOnlyForTheReaderThatSawIt) {
    VersionHarness v(60);
    auto image = [](int i) { return pattern_image(60, static_cast<char>('a' + i % 26)); };
    TransactionRecord* early = v.writer();
    std::vector<int32_t> early_rows;
    for (int i = 0; i < 10; ++i)
        early_rows.push_back(v.insert(early, image(i)));
    v.commit(early);
    // Older than the late writer and still running: the late writer stays
    // above the oldest transaction the reader after it must ask about.
    TransactionRecord* running = v.writer();
    v.insert(running, image(40));
    TransactionRecord* before = v.reader();
    TransactionRecord* late = v.writer();
    for (int i = 0; i < 10; ++i) {
        if (i % 2)
            v.erase(late, early_rows[i]);
        else
            v.modify(late, early_rows[i], image(20 + i), i % 4 == 0);
    }
    std::set<int32_t> late_rows;
    for (int i = 0; i < 30; ++i)
        late_rows.insert(v.insert(late, image(50 + i)));
    const int32_t late_number = late->number;
    v.commit(late);
    TransactionRecord* after = v.reader();
    ASSERT_GE(late_number, after->oldest);

    const auto expected_before = v.scan(before);
    const auto expected_after = v.scan(after);
    ASSERT_EQ(expected_before.size(), 10u);
    ASSERT_EQ(expected_after.size(), 35u);
    for (const int32_t number : late_rows) {
        EXPECT_FALSE(expected_before.count(number));
        EXPECT_TRUE(expected_after.count(number));
    }

    RecordAccess rpb;
    rpb.relation = v.relation();
    int round = 0;
    for (TransactionRecord* reader : {after, before, after, before}) {
        SCOPED_TRACE(round++);
        for (const uint16_t flags : {uint16_t{kRecScanKeepPage}, uint16_t{0}}) {
            rpb.number = -1;
            std::map<int32_t, std::vector<uint8_t>> seen;
            while (REC_next_on_kept_page(v.context(), &rpb, reader, v.db()->permanent_pool, flags))
                seen[rpb.number] = std::vector<uint8_t>(rpb.record->data(), rpb.record->data() + 60);
            EXPECT_EQ(seen, reader == before ? expected_before : expected_after) << "flags " << flags;
        }
    }
    BlockPool::release(rpb.record);
    TRN_commit(v.context(), before, false);
    TRN_commit(v.context(), after, false);
    v.commit(running);
}
