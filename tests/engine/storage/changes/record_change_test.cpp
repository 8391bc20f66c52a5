// record_change_test.cpp: storing, modifying, erasing and locking records:
// the back versions a change leaves (whole or differences), two writers
// meeting on one record (waiting, no-wait, commit and rollback of the
// first), and the relation claims a change makes.

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <vector>

#include "common/threads/scheduler.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/transactions/relation_lock.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/changes/transaction_end.h"
#include "platform/thread.h"
#include "tests/common/ipc/lock_manager_fixture.h"
#include "tests/common/threads/thread_fixture.h"
#include "tests/engine/storage/changes/record_change_fixture.h"

using namespace Kolvane;
using Kolvane::test::ChangeHarness;
using Kolvane::test::pattern_image;
using Kolvane::test::Statement;

namespace {

// The tests that use the two no-wait blocks run both transactions on a single thread. A writer
// that waited would block the very thread that has to end the other transaction.
const std::vector<uint8_t> kTpbNoWait{qel_tpb_version3, qel_tpb_concurrency, qel_tpb_nowait};
const std::vector<uint8_t> kTpbReadOnly{qel_tpb_version3, qel_tpb_read};
const std::vector<uint8_t> kTpbConsistency{qel_tpb_version3, qel_tpb_consistency};
const std::vector<uint8_t> kTpbConsistencyNoWait{qel_tpb_version3, qel_tpb_consistency, qel_tpb_nowait};

// Whether the thread's vector says deadlock, then update_conflict.
::testing::AssertionResult is_update_conflict(const QEL_STATUS* status) {
    // Slot 1 holds the primary code, slot 2 the tag of the argument that follows, and slot 3 that
    // argument. The tag is checked as well, because slot 3 is a second error code only when slot 2
    // says so.
    if (status[1] == qel_deadlock && status[2] == STATUS_ARG_CODE && status[3] == qel_update_conflict)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << status[1] << ", " << status[2] << ", " << status[3];
}

}  // namespace

// ---- versions a change leaves ----

TEST(RecordChange, StoreModifyEraseAsOthersSeeThem) {
    ChangeHarness c;
    TransactionRecord* creator = c.start();
    const int32_t number = c.store(creator, pattern_image(200, 1));
    EXPECT_EQ(c.read(creator, number), pattern_image(200, 1)) << "the writer sees its own record";
    // Starts on the second attachment while the creator is still active, so its snapshot excludes
    // the creator for good. That is why the read after the commit still finds nothing.
    TransactionRecord* early = c.start({}, true);
    EXPECT_EQ(c.read(early, number), std::nullopt) << "not yet committed";
    c.commit(creator);
    EXPECT_EQ(c.read(early, number), std::nullopt) << "committed after the snapshot";
    EXPECT_EQ(REC_operation_count(c.h.cache.harness.attachment(), kRecCountInsert, ChangeHarness::relation_id), 1);

    // Begins between the two commits: the first image is inside its snapshot, while the change and
    // the erase are not.
    TransactionRecord* before = c.start({}, true);
    TransactionRecord* changer = c.start();
    // Two changes by one transaction, each in its own completed statement, so the update and the
    // delete are counted once each below.
    c.modify(changer, number, pattern_image(200, 2));
    c.erase(changer, number);
    EXPECT_EQ(c.read(changer, number), std::nullopt);
    // The flag is read while the transaction is still active; the read-only test below checks the
    // opposite case, where no change got through.
    EXPECT_TRUE(changer->flags & TRF_WRITTEN);
    c.commit(changer);
    EXPECT_EQ(c.read(before, number), pattern_image(200, 1)) << "an older snapshot keeps the first version";
    EXPECT_EQ(c.read_fresh(number), std::nullopt) << "later snapshots see the deletion";
    EXPECT_EQ(REC_operation_count(c.h.cache.harness.attachment(), kRecCountUpdate, ChangeHarness::relation_id), 1);
    EXPECT_EQ(REC_operation_count(c.h.cache.harness.attachment(), kRecCountDelete, ChangeHarness::relation_id), 1);
    c.commit(before);
    c.commit(early);
}

// A stored version may reach the disk only after a header page that counts
// its writer: while the header on disk does not, its data page waits for
// the header page, and once it does, nothing is ordered.
TEST(RecordChange, AStoredVersionsPageFollowsTheHeaderUntilItCountsTheWriter) {
    // Each pass builds its own harness, so the page order left by one pass cannot show up in the
    // other.
    for (const bool header_counts_writer : {false, true}) {
        SCOPED_TRACE(header_counts_writer ? "header written with the writer" : "header behind the writer");
        ChangeHarness c;
        TransactionRecord* writer = c.start();
        // Page 0 is fetched for writing, marked and released first, which leaves the header
        // changed in the cache before the record is stored.
        PageWindow header;
        header.page_number = 0;
        ASSERT_NE(PCACHE_fetch_page(c.context(), &header, kPcacheLevelWrite, 0), nullptr);
        PCACHE_mark_page(c.context(), &header, true);
        PCACHE_release_page(c.context(), &header);
        // Sets by hand how far the header on disk has counted. For writer 12, a value of 12 counts
        // it and no order is needed, while 11 does not, so the data page has to wait.
        c.db()->highest_next_written = header_counts_writer ? writer->number : writer->number - 1;
        const int32_t number = c.store(writer, pattern_image(200, 3));
        RecordAccess stored;
        stored.relation = c.relation();
        // The record is looked up only to learn which page it landed on. The page number is copied
        // out before the window is released, and the release has to come before the commit and the
        // later read.
        stored.number = number;
        ASSERT_TRUE(DPG_get_record(c.context(), &stored, kPcacheLevelRead));
        const int32_t page = stored.window.page_number;
        PCACHE_release_page(c.context(), &stored.window);
        // The expectation is the inverse of the loop variable: an order behind page 0 must exist
        // when the header lags, and must be absent when it already counts the writer.
        EXPECT_EQ(Kolvane::test::written_after(c.db()->page_cache, page, 0), !header_counts_writer);
        c.commit(writer);
        EXPECT_EQ(c.read_fresh(number), pattern_image(200, 3));
    }
}

TEST(RecordChange, ModifyingTwiceInOneTransactionKeepsOneBackVersion) {
    ChangeHarness c;
    TransactionRecord* creator = c.start();
    const int32_t number = c.store(creator, pattern_image(200, 1));
    // Copied while the creator is active, to be compared with the chain after that transaction has
    // ended.
    const int32_t created_by = creator->number;
    c.commit(creator);

    // This snapshot is older than the changer and stays open to the end, so the committed image
    // must remain readable through all three changes.
    TransactionRecord* old_reader = c.start({}, true);
    TransactionRecord* changer = c.start();
    c.modify(changer, number, pattern_image(200, 2));
    // The first change puts the changer's version in front of the creator's. This count is the
    // baseline: the next two changes must not raise it to 3 or 4.
    ASSERT_EQ(c.chain(number).size(), 2u);
    c.modify(changer, number, pattern_image(200, 3));
    c.modify(changer, number, pattern_image(200, 4));
    const std::vector<Kolvane::test::StoredVersion> chain = c.chain(number);
    ASSERT_EQ(chain.size(), 2u) << "the own version is rewritten in place";
    EXPECT_EQ(chain[0].transaction, changer->number);
    EXPECT_EQ(chain[1].transaction, created_by);
    // The version behind the newest carries the flag that marks it as a back version, besides
    // still naming its original writer.
    EXPECT_TRUE(chain[1].flags & RECF_OLD_VERSION);
    EXPECT_EQ(c.read(changer, number), pattern_image(200, 4));
    // Images 2 and 3 were intermediate states of one transaction. If either had been kept as a
    // back version, this reader could have been handed the wrong one.
    EXPECT_EQ(c.read(old_reader, number), pattern_image(200, 1)) << "the only back version is the committed one";
    c.commit(changer);
    EXPECT_EQ(c.read_fresh(number), pattern_image(200, 4));
    c.commit(old_reader);
}

// With nobody else running, each writer's snapshot is its own start: the
// version the previous writer committed is then below it and its back
// versions are garbage, so the chain does not grow with the writers.
TEST(RecordChange, ARecordChangedByOneTransactionAfterAnotherKeepsAShortChain) {
    ChangeHarness c;
    const int32_t number = c.store_committed(pattern_image(200, 1));
    // Holds the maximum over all rounds, because a chain that grew and was then cut would look
    // short if measured only at the end.
    size_t longest = 0;
    // Rounds 2 to 39 make 38 changes. If no back version were ever removed, the chain would end at
    // 39 versions, far above the limit checked below.
    for (uint8_t round = 2; round < 40; ++round) {
        TransactionRecord* changer = c.start();
        c.modify(changer, number, pattern_image(200, round));
        c.commit(changer);
        longest = std::max(longest, c.chain(number).size());
    }
    // Two versions are the newest one and the single back version its own change left; anything
    // longer means older garbage was carried along.
    EXPECT_LE(longest, 2u);
    EXPECT_EQ(c.read_fresh(number), pattern_image(200, 39));
}

// A change by another transaction than the version's writer stores the old
// version as differences against the new one when that is shorter, except
// when the new version has to be split over pages: the record's line names
// its back version while the split is half done, and must then be readable
// without the new image.
TEST(RecordChange, ShortChangeStoresDifferencesUnlessItIsSplitOrTheChangeIsBig) {
    // Records of 2000 bytes leave room for both extremes: an image that shrinks to almost nothing
    // and one that does not fit in one piece.
    ChangeHarness c(2000);
    const std::vector<uint8_t> plain(2000, 0);  // compresses to a few bytes
    std::vector<uint8_t> noise(2000);
    // Neighbouring bytes differ by 37 modulo 256 (11, 48, 85 and so on, with 233 followed by 14),
    // so no two adjacent bytes are equal and there are no runs to shorten.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>(i * 37 + 11);  // compresses to nothing shorter: a big record
    // Takes the image by value, so the original in the table stays intact. The exclusive or with
    // 0xff is certain to change a byte, here two bytes far apart: 0 becomes 255.
    const auto few_changed = [](std::vector<uint8_t> image) {
        image[10] ^= 0xff;
        image[1500] ^= 0xff;
        return image;
    };

    struct Case {
        const char* name;
        std::vector<uint8_t> original;
        std::vector<uint8_t> image;
        bool differences;
    };
    // In the first case the differences are tiny, so they win. In the second every byte differs,
    // so they would be longer than the old image of zeros. In the third they would be short, but
    // the new image is split over pages, which rules them out.
    const std::vector<Case> cases{
        {"a few bytes of a record on one page", plain, few_changed(plain), true},
        {"every byte of a record on one page", plain, std::vector<uint8_t>(2000, 1), false},
        {"a few bytes of a big record", noise, few_changed(noise), false},
    };
    // One transaction stores all three originals and commits, so the later changes come from a
    // different transaction than the writer of the versions, as storing differences requires.
    TransactionRecord* creator = c.start();
    std::vector<int32_t> numbers;
    for (const Case& k : cases)
        numbers.push_back(c.store(creator, k.original));
    c.commit(creator);

    // Started before the changer, so its reads below must rebuild each original from the back
    // version, whichever way that was stored.
    TransactionRecord* old_reader = c.start({}, true);
    TransactionRecord* changer = c.start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.name);
        c.modify(changer, numbers[i], k.image);
        const std::vector<Kolvane::test::StoredVersion> chain = c.chain(numbers[i]);
        ASSERT_EQ(chain.size(), 2u);
        // The flag sits on the newest version and describes how the one behind it is stored, so it
        // is looked up in chain[0] while the length is taken from chain[1].
        EXPECT_EQ(static_cast<bool>(chain[0].flags & RECF_DIFFERENCES), k.differences);
        if (k.differences) {
            EXPECT_LT(chain[1].length, 40) << "a few changed bytes cost a few bytes";
        }
        EXPECT_EQ(c.read(old_reader, numbers[i]), k.original) << "the back version reads back exactly";
        EXPECT_EQ(c.read(changer, numbers[i]), k.image);
    }
    c.commit(changer);
    c.commit(old_reader);
}

TEST(RecordChange, LockMakesTheNewestVersionTheTransactionsOwn) {
    ChangeHarness c;
    const int32_t number = c.store_committed(pattern_image(200, 1));

    TransactionRecord* early = c.start({}, true);
    TransactionRecord* locker = c.start();
    // The lock works on an access that has already been read, so the locker fetches the record
    // first and passes the same access on.
    RecordAccess access = c.fetch(locker, number);
    // Locking puts a new version with an unchanged image under the locker's number. Old and new
    // image are equal, so the copy behind it can be stored as differences.
    ASSERT_TRUE(REC_lock_current_version(c.context(), &access, locker));
    EXPECT_EQ(c.read(early, number), pattern_image(200, 1)) << "others read the copy behind it";
    const std::vector<Kolvane::test::StoredVersion> chain = c.chain(number);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].transaction, locker->number);
    EXPECT_TRUE(chain[0].flags & RECF_DIFFERENCES) << "the copy behind it keeps every byte";
    EXPECT_EQ(c.read(locker, number), pattern_image(200, 1));
    // Locking again must succeed without another version: the chain stays at 2 instead of growing
    // to 3.
    EXPECT_TRUE(REC_lock_current_version(c.context(), &access, locker)) << "already its own";
    EXPECT_EQ(c.chain(number).size(), 2u);

    // Another writer now meets an uncommitted version.
    TransactionRecord* other = c.start(kTpbNoWait, true);
    // No-wait matters here, because the locker is ended by this same thread further down. The lock
    // alone, with no byte changed, is enough to make the other writer fail.
    EXPECT_EQ(c.error_of([&] { c.raw_modify(other, number, pattern_image(200, 2)); }), qel_deadlock);
    EXPECT_TRUE(is_update_conflict(c.status()));
    c.rollback(other);
    c.commit(locker);
    c.commit(early);
    // Committing a lock publishes a version whose content is the image stored at the start.
    EXPECT_EQ(c.read_fresh(number), pattern_image(200, 1));
}

// ---- two writers on one record ----

TEST(RecordChange, NoWaitWriterFailsAtOnceWithUpdateConflict) {
    ChangeHarness c;
    const int32_t number = c.store_committed(pattern_image(200, 1));

    TransactionRecord* first = c.start();
    c.modify(first, number, pattern_image(200, 2));
    TransactionRecord* second = c.start(kTpbNoWait, true);
    // Taken after the first writer's change and before the failing one, so the comparison below
    // shows only what the failed attempt left.
    const size_t versions = c.chain(number).size();
    // The error leaves modify() before its statement is done, so the statement's destructor undoes
    // it. The transaction itself stays active and can try the erase next.
    EXPECT_EQ(c.error_of([&] { c.modify(second, number, pattern_image(200, 3)); }), qel_deadlock);
    EXPECT_TRUE(is_update_conflict(c.status()));
    EXPECT_EQ(c.chain(number).size(), versions) << "the failed change left no back version behind";
    EXPECT_EQ(c.error_of([&] { c.erase(second, number); }), qel_deadlock);
    EXPECT_TRUE(is_update_conflict(c.status()));
    c.rollback(second);
    c.commit(first);
    EXPECT_EQ(c.read_fresh(number), pattern_image(200, 2));
}

// The second writer runs in a thread of its own with the second
// attachment; it waits for the first writer's lock until the first ends.
TEST(RecordChange, SecondWriterWaitsThenConflictsOrGoesOn) {
    // The wait is the same in both passes; only the way the first writer ends decides between a
    // conflict and success.
    for (const bool commit_first : {true, false}) {
        SCOPED_TRACE(commit_first ? "first commits" : "first rolls back");
        ChangeHarness c;
        const int32_t number = c.store_committed(pattern_image(200, 1));

        TransactionRecord* first = c.start();
        // Starts before the first writer changes or ends, so a commit of the first falls outside
        // its snapshot.
        TransactionRecord* second = c.start({}, true);
        c.modify(first, number, pattern_image(200, 2));

        // The lock table's wait counter is sampled before the thread is started. Sampled later, it
        // might already include the wait that the test looks for.
        const uint32_t waits = Kolvane::test::header_word(&LockHeader::lhb_waits);
        // Shared between the two threads: -1 means no result yet, 0 means the change went through,
        // and anything else is the primary error code.
        std::atomic<int> code{-1};
        // The second writer runs as every caller of the engine does: inside
        // the scheduler, which this thread leaves while it watches.
        Kolvane::plat::ThreadHandle writer = ko_test::spawn_void([&] {
            THR_push_context(c.other());
            {
                // The guard lives in an inner block, so the thread leaves the scheduler before its
                // context is popped.
                EngineEntryGuard inside;
                // The error is turned into a code here, because an exception must not escape from
                // the thread's function.
                try {
                    c.modify(second, number, pattern_image(200, 3));
                    code = 0;
                } catch (const status_exception&) {
                    code = static_cast<int>(c.other()->status_vector[1]);
                }
            }
            THR_pop_context();
        });
        bool waiting;
        {
            // While this thread polls it has to be outside the scheduler, or the writer could not
            // get in to reach its wait. The guard's block ends before the assertions, so the first
            // transaction is ended from inside again.
            EngineLeaveGuard outside;
            waiting = Kolvane::test::eventually([&] { return Kolvane::test::header_word(&LockHeader::lhb_waits) > waits; });
        }
        EXPECT_TRUE(waiting);
        EXPECT_EQ(code.load(), -1) << "the second writer waits";
        if (commit_first)
            c.commit(first);
        else
            c.rollback(first);
        bool ended;
        {
            EngineLeaveGuard outside;
            // The wait has a limit, so a writer that is never woken fails the test instead of
            // hanging it.
            ended = Kolvane::plat::wait_thread(writer, 15000);
        }
        ASSERT_TRUE(ended);
        if (commit_first) {
            // The committed version is newer than the second snapshot, so going on would overwrite
            // a change that the second writer never saw.
            EXPECT_EQ(code.load(), qel_deadlock);
            EXPECT_TRUE(is_update_conflict(c.other()->status_vector));
            c.rollback(second);
            EXPECT_EQ(c.read_fresh(number), pattern_image(200, 2));
        } else {
            // The rollback takes the first writer's version away, which leaves the image the
            // second writer can see, so its change simply continues.
            EXPECT_EQ(code.load(), 0);
            c.commit(second);
            EXPECT_EQ(c.read_fresh(number), pattern_image(200, 3));
        }
    }
}

// ---- relation claims ----

TEST(RecordChange, ReadOnlyTransactionCannotWrite) {
    ChangeHarness c;
    const int32_t number = c.store_committed(pattern_image(200, 1));

    TransactionRecord* reader = c.start(kTpbReadOnly);
    // All three verbs must be refused for the same reason, and neither the written flag nor the
    // version chain may show a trace of the attempts.
    EXPECT_EQ(c.error_of([&] { c.store(reader, pattern_image(200, 2)); }), qel_read_only_trans);
    EXPECT_EQ(c.error_of([&] { c.modify(reader, number, pattern_image(200, 2)); }), qel_read_only_trans);
    EXPECT_EQ(c.error_of([&] { c.erase(reader, number); }), qel_read_only_trans);
    EXPECT_EQ(c.read(reader, number), pattern_image(200, 1));
    EXPECT_FALSE(reader->flags & TRF_WRITTEN);
    c.commit(reader);
    EXPECT_EQ(c.chain(number).size(), 1u);
}

TEST(RecordChange, ConsistencyReaderKeepsWritersOut) {
    ChangeHarness c;
    const int32_t number = c.store_committed(pattern_image(200, 1));

    TransactionRecord* reader = c.start(kTpbConsistency);
    // The relation is claimed before either writer tries anything, and the claim holds until the
    // reader commits.
    RLK_claim_relation(c.context(), reader, c.relation(), false, true);
    EXPECT_EQ(c.read(reader, number), pattern_image(200, 1));
    TransactionRecord* writer = c.start(kTpbNoWait, true);
    // The conflict is about the relation and not about a record: even storing a brand new record
    // is refused, and the code is lock_conflict instead of the deadlock two writers of one record
    // get.
    EXPECT_EQ(c.error_of([&] { c.store(writer, pattern_image(200, 2)); }), qel_lock_conflict);
    EXPECT_EQ(c.error_of([&] { c.modify(writer, number, pattern_image(200, 2)); }), qel_lock_conflict);
    TransactionRecord* other_consistency = c.start(kTpbConsistencyNoWait, true);
    EXPECT_EQ(c.error_of([&] { c.erase(other_consistency, number); }), qel_lock_conflict);
    c.rollback(other_consistency);
    c.commit(reader);
    // The same writer that failed twice now succeeds. Its failed statements were undone on their
    // own, the transaction stayed usable, and the commit above ended the reader's claim.
    c.modify(writer, number, pattern_image(200, 2));
    c.commit(writer);
    EXPECT_EQ(c.read_fresh(number), pattern_image(200, 2));
}

// ---- the writer of the newest version, and the other paths ----

// A version of the transaction's own whose back version is stored as
// differences against it: changing it in place first stores that back
// version whole, so the older snapshot still reads it exactly.
TEST(RecordChange, InPlaceChangeRestoresADifferencesBackVersionWhole) {
    ChangeHarness c;
    const int32_t number = c.store_committed(pattern_image(200, 1));

    TransactionRecord* old_reader = c.start({}, true);
    TransactionRecord* changer = c.start();
    // A copy of the stored image in which only byte 3 is touched, so that differences are the
    // shorter way to keep the old version.
    std::vector<uint8_t> next = pattern_image(200, 1);
    next[3] = 0xee;
    c.modify(changer, number, next);
    // Makes sure the situation under test exists; without a differences version behind the newest
    // one, the next change would prove nothing.
    ASSERT_TRUE(c.chain(number)[0].flags & RECF_DIFFERENCES);
    // Replaces the image the differences were computed against. Were the back version left as it
    // is, the old reader would apply those differences to image 9 and get garbage.
    c.modify(changer, number, pattern_image(200, 9));
    const std::vector<Kolvane::test::StoredVersion> chain = c.chain(number);
    ASSERT_EQ(chain.size(), 2u) << "the differences version was replaced, not kept";
    EXPECT_FALSE(chain[0].flags & RECF_DIFFERENCES);
    EXPECT_EQ(c.read(old_reader, number), pattern_image(200, 1));
    EXPECT_EQ(c.read(changer, number), pattern_image(200, 9));
    const int32_t changer_number = changer->number;
    c.rollback(changer);
    // The rollback undid the change, so no version in the database carries this number any more
    // and it can be recorded as committed; the chain is back to the one original version.
    EXPECT_EQ(TIP_read_state(c.context(), changer_number), TS_COMMITTED);
    EXPECT_EQ(c.chain(number).size(), 1u);
    EXPECT_EQ(c.read_fresh(number), pattern_image(200, 1));
    c.commit(old_reader);
}

TEST(RecordChange, TheNewestWritersStateDecides) {
    struct Case {
        const char* name;
        int end;  // 0 dead (gone without a trace), 1 limbo
        QEL_STATUS primary;
        QEL_STATUS secondary;
    };
    // Both cases leave the first writer's version in the record without a commit or a rollback;
    // only the state recorded for that writer differs.
    for (const Case& k : {Case{"dead", 0, 0, 0}, Case{"limbo", 1, qel_deadlock, qel_trainlim}}) {
        SCOPED_TRACE(k.name);
        ChangeHarness c;
        const int32_t number = c.store_committed(pattern_image(200, 1));

        // The second writer has read the record before the first changed it.
        TransactionRecord* second = c.start();
        // This access describes the original version and is kept over the first writer's change,
        // so the later call starts from stale information.
        RecordAccess seen = c.fetch(second, number);
        TransactionRecord* first = c.start({}, true);
        c.modify(first, number, pattern_image(200, 2));
        const int32_t first_number = first->number;
        if (k.end == 0) {
            // Releasing the transaction without ending it leaves its version in place with nothing
            // undone. The state is then set to dead by hand, so the next writer has to clear that
            // version away.
            TRN_release(c.other(), first);
            TIP_set_state(c.context(), nullptr, first_number, TS_DEAD);
        } else {
            // A prepared transaction that is released stays in limbo. Its outcome is open, so the
            // second writer may neither build on its version nor remove it.
            TRN_prepare(c.other(), first, 0, nullptr);
            TRN_release(c.other(), first);
        }
        RecordAccess replacement;
        replacement.relation = c.relation();
        replacement.record = c.buffer(pattern_image(200, 3));
        EXPECT_EQ(c.error_of([&] {
                      Statement statement(c.context(), second);
                      // Calls the routine directly with the old access; the harness's modify()
                      // would fetch the record again and lose the stale state.
                      REC_modify(c.context(), &seen, &replacement, second);
                      statement.done();
                  }),
                  k.primary);
        if (k.primary) {
            EXPECT_EQ(c.status()[3], k.secondary);
            const std::vector<Kolvane::test::StoredVersion> chain = c.chain(number);
            ASSERT_EQ(chain.size(), 2u) << "the limbo version stays, the stored back version went";
            EXPECT_EQ(chain[0].transaction, first_number);
            c.rollback(second);
        } else {
            // The two are the new version and the original. Had the dead version stayed between
            // them, the count would be 3.
            EXPECT_EQ(c.chain(number).size(), 2u) << "the dead version was backed out";
            c.commit(second);
            EXPECT_EQ(c.read_fresh(number), pattern_image(200, 3));
        }
    }
}

TEST(RecordChange, ReadCommittedWriterConflictsWithAVersionCommittedSinceItsRead) {
    ChangeHarness c;
    const int32_t number = c.store_committed(pattern_image(200, 1));

    TransactionRecord* reader =
        c.start({qel_tpb_version3, qel_tpb_read_committed, qel_tpb_record_version, qel_tpb_nowait});
    // Read before the other transaction's commit and reused after it. A read-committed transaction
    // would see the new version on a fresh read, so only the kept access can be out of date.
    RecordAccess seen = c.fetch(reader, number);
    TransactionRecord* other = c.start({}, true);
    c.modify(other, number, pattern_image(200, 2));
    c.commit(other);

    RecordAccess replacement;
    replacement.relation = c.relation();
    replacement.record = c.buffer(pattern_image(200, 3));
    const size_t versions = c.chain(number).size();
    // There is no statement around this call whose undo could tidy up, so the unchanged chain
    // length shows that REC_modify itself removes the back version it had stored.
    EXPECT_EQ(c.error_of([&] { REC_modify(c.context(), &seen, &replacement, reader); }), qel_deadlock);
    EXPECT_TRUE(is_update_conflict(c.status()));
    EXPECT_EQ(c.chain(number).size(), versions) << "the stored back version was deleted again";
    // Read again, the same change goes through.
    c.modify(reader, number, pattern_image(200, 3));
    c.commit(reader);
    EXPECT_EQ(c.read_fresh(number), pattern_image(200, 3));
}

// A read-committed change (modify or erase) of a record another transaction
// erased and committed is a lost race in every read-committed mode, whether
// it meets the erase by waiting for the eraser or acts on a record it read
// before the erase: deadlock + update_conflict, the database stays usable,
// and what commits afterwards is on disk when the database is opened again.
TEST(RecordChange, ReadCommittedChangeOfARecordErasedMeanwhileConflicts) {
    struct Mode {
        const char* name;
        std::vector<uint8_t> tpb;
        bool waits;
    };
    // Four modes, two verbs and two timings give 16 rounds, all on one database, so damage done by
    // one round can surface in a later one or at the reopening.
    const std::vector<Mode> modes{
        {"record version, wait", {qel_tpb_version3, qel_tpb_read_committed, qel_tpb_record_version}, true},
        {"no record version, wait", {qel_tpb_version3, qel_tpb_read_committed, qel_tpb_no_record_version}, true},
        {"record version, no wait",
         {qel_tpb_version3, qel_tpb_read_committed, qel_tpb_record_version, qel_tpb_nowait},
         false},
        {"no record version, no wait",
         {qel_tpb_version3, qel_tpb_read_committed, qel_tpb_no_record_version, qel_tpb_nowait},
         false},
    };
    ChangeHarness c;
    // Both lists gain one entry per round, so index i in either belongs to round i + 1.
    std::vector<int32_t> erased, kept;
    int round = 0;
    for (const Mode& mode : modes) {
        for (const bool erase : {false, true}) {
            // true: the eraser is still active when the change comes, and
            // the change waits for it (or, without waiting, fails at once).
            for (const bool meets_active_eraser : {false, true}) {
                SCOPED_TRACE(std::string(mode.name) + (erase ? ", erase" : ", modify") +
                             (meets_active_eraser ? ", eraser still active" : ", erase committed"));
                // The images are told apart by round: 1 to 16 for the originals, 101 to 116 for
                // the refused replacements, and 201 to 216 for the records stored afterwards.
                const int32_t number = c.store_committed(pattern_image(200, ++round));
                erased.push_back(number);
                TransactionRecord* changer = c.start(mode.tpb, true);
                // The changer reads before the eraser even starts, so in each timing it acts on a
                // record that still existed when it was read.
                RecordAccess seen = c.fetch(changer, number);
                TransactionRecord* eraser = c.start();
                c.erase(eraser, number);
                if (!meets_active_eraser)
                    c.commit(eraser);

                RecordAccess replacement;
                replacement.relation = c.relation();
                replacement.record = c.buffer(pattern_image(200, 100 + round));
                // Wraps the verb in a statement on the second attachment, so a refused change is
                // undone on the way out; it is used both directly and from the writer thread.
                auto change = [&] {
                    Statement statement(c.other(), changer);
                    if (erase)
                        REC_erase(c.other(), &seen, changer);
                    else
                        REC_modify(c.other(), &seen, &replacement, changer);
                    statement.done();
                };
                QEL_STATUS code = 0;
                const QEL_STATUS* status = c.status();
                // Only this combination really waits. With no-wait, or with the erase already
                // committed, the change answers at once and can run on this thread.
                if (meets_active_eraser && mode.waits) {
                    // The change runs in a thread of its own and waits for
                    // the eraser's lock; the eraser then commits.
                    const uint32_t waits = Kolvane::test::header_word(&LockHeader::lhb_waits);
                    std::atomic<QEL_STATUS> answer{-1};
                    Kolvane::plat::ThreadHandle writer = ko_test::spawn_void([&] {
                        // Entered by hand and left in reverse order: scheduler, then context, and
                        // at the end context, then scheduler. The catch in between makes sure that
                        // both are undone after an error.
                        SCH_acquire_engine();
                        THR_push_context(c.other());
                        try {
                            change();
                            answer = 0;
                        } catch (const status_exception&) {
                            answer = c.other()->status_vector[1];
                        }
                        THR_pop_context();
                        SCH_release_engine();
                    });
                    {
                        // Polling from inside the scheduler would keep the changing thread out,
                        // and the counter would never move.
                        EngineLeaveGuard leave;
                        EXPECT_TRUE(Kolvane::test::eventually(
                            [&] { return Kolvane::test::header_word(&LockHeader::lhb_waits) > waits; }));
                    }
                    EXPECT_EQ(answer.load(), -1) << "the change waits for the eraser";
                    // Ending the eraser is what lets the waiting change go on, so it has to come
                    // before the wait for the thread.
                    c.commit(eraser);
                    {
                        EngineLeaveGuard leave;
                        ASSERT_TRUE(Kolvane::plat::wait_thread(writer, 15000));
                    }
                    code = answer.load();
                    status = c.other()->status_vector;
                } else {
                    // When the eraser is still active here, the change must fail without waiting;
                    // the eraser is committed only afterwards, so both timings reach the checks
                    // below in the same state.
                    code = c.error_of(change);
                    if (meets_active_eraser)
                        c.commit(eraser);
                }
                EXPECT_EQ(code, qel_deadlock);
                EXPECT_TRUE(is_update_conflict(status));
                // The lost race has to be an ordinary error of one transaction, not an internal
                // failure that takes the whole database down.
                EXPECT_FALSE(ERRS_database_bugchecked(c.db()));
                EXPECT_EQ(c.chain(number).size(), 2u) << "the erase and the version it replaced, nothing more";
                c.rollback(changer);

                // The database goes on: a following change commits.
                TransactionRecord* next = c.start(mode.tpb, true);
                kept.push_back(c.store(next, pattern_image(200, 200 + round)));
                c.commit(next);
            }
        }
    }
    // Reopening makes the reads below depend on what reached the disk instead of what the cache
    // still held.
    ASSERT_EQ(c.reopen(), 0) << "closing the database";
    for (size_t i = 0; i < kept.size(); ++i) {
        // Index 0 belongs to round 1, whose record was stored with pattern 200 + 1, hence 201 + i.
        EXPECT_EQ(c.read_fresh(kept[i]), pattern_image(200, static_cast<int>(201 + i))) << "record " << kept[i];
        EXPECT_EQ(c.read_fresh(erased[i]), std::nullopt) << "record " << erased[i];
    }
}

// An inner change of the same record (a trigger's) marks the outer access:
// the outer change fetches the record again and changes the transaction's
// own version in place instead of stacking a copy of stale data.
TEST(RecordChange, RefetchFlagTakesTheInnerChangeIntoAccount) {
    ChangeHarness c;
    const int32_t number = c.store_committed(pattern_image(200, 1));

    TransactionRecord* transaction = c.start();
    // Fetched before the inner change, so this access still describes the committed version, as an
    // outer change's would after a trigger has run.
    RecordAccess outer = c.fetch(transaction, number);
    c.modify(transaction, number, pattern_image(200, 2));  // the inner change
    outer.access_flags |= RAF_REFETCH;
    RecordAccess replacement;
    replacement.relation = c.relation();
    replacement.record = c.buffer(pattern_image(200, 3));
    REC_modify(c.context(), &outer, &replacement, transaction);
    // The flag is used up by the call. Had it stayed set, the next change through this access
    // would fetch again for no reason.
    EXPECT_FALSE(outer.access_flags & RAF_REFETCH);
    // The transaction's own version and the committed one. A copy of the stale data stacked on top
    // would have made it 3.
    EXPECT_EQ(c.chain(number).size(), 2u);
    EXPECT_EQ(c.read(transaction, number), pattern_image(200, 3));
    c.commit(transaction);
}

TEST(RecordChange, SystemTransactionChangesInPlace) {
    ChangeHarness c;
    TransactionRecord* system = c.db()->system_transaction;
    ASSERT_NE(system, nullptr);
    // The raw calls are used for the system transaction, so its changes run without a statement's
    // savepoint around them.
    const int32_t number = c.raw_store(system, pattern_image(200, 1));
    EXPECT_EQ(c.chain(number).size(), 1u);
    c.raw_modify(system, number, pattern_image(200, 2));
    ASSERT_EQ(c.chain(number).size(), 1u) << "no back version";
    // The system transaction's number is 0, and the newest version carries it.
    EXPECT_EQ(c.chain(number)[0].transaction, 0);
    EXPECT_EQ(c.read_fresh(number), pattern_image(200, 2));
    c.raw_erase(system, number);
    // chain() returns an empty list when no record is found. An ordinary transaction's erase
    // leaves a deletion in front of the old version, as the rounds above show with a chain of 2.
    EXPECT_EQ(c.chain(number).size(), 0u) << "the record disappears at once";
}

TEST(RecordChange, SystemTransactionGrowsAnotherTransactionsRecordPastItsPage) {
    ChangeHarness c(2000);
    // 2000 equal bytes take very little room on the page, so the change below has to grow the
    // record far beyond the space it occupies.
    const int32_t number = c.store_committed(std::vector<uint8_t>(2000, 0));
    std::vector<uint8_t> noise(2000);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>(i * 37 + 11);  // a big record
    // The bytes step by 37 and contain no runs, so the new image cannot be shortened the way the
    // zeros were.
    c.raw_modify(c.db()->system_transaction, number, noise);
    const std::vector<Kolvane::test::StoredVersion> chain = c.chain(number);
    ASSERT_EQ(chain.size(), 1u) << "no back version";
    EXPECT_EQ(chain[0].transaction, 0);
    // The continued flag shows that the image was split and goes on in a further fragment,
    // although the change was made in place.
    EXPECT_TRUE(chain[0].flags & RECF_CONTINUED);
    EXPECT_EQ(c.read_fresh(number), noise);
}

TEST(RecordChange, LockUnderAFailedStatementIsUndone) {
    ChangeHarness c;
    TransactionRecord* creator = c.start();
    const int32_t number = c.store(creator, pattern_image(200, 1));
    const int32_t created_by = creator->number;
    c.commit(creator);

    // Autocommit is requested so that the test can also see whether a lock alone marks the
    // transaction as having something to commit.
    TransactionRecord* locker = c.start({qel_tpb_version3, qel_tpb_concurrency, qel_tpb_autocommit});
    {
        Statement statement(c.context(), locker);
        RecordAccess access = c.fetch(locker, number);
        ASSERT_TRUE(REC_lock_current_version(c.context(), &access, locker));
        EXPECT_EQ(c.chain(number)[0].transaction, locker->number);
        EXPECT_TRUE(locker->flags & TRF_AUTOCOMMIT_DUE);
        // The savepoint still counts a running verb here, and that makes the call undo it; done()
        // sets the count to 0 before the same call and so keeps the changes. The destructor then
        // does nothing more.
        statement.fail();
    }
    const std::vector<Kolvane::test::StoredVersion> chain = c.chain(number);
    ASSERT_EQ(chain.size(), 1u);
    // The creator's version is the newest again, so the undo removed the locker's version instead
    // of leaving an identical copy under its number.
    EXPECT_EQ(chain[0].transaction, created_by);
    EXPECT_EQ(c.read(locker, number), pattern_image(200, 1));
    c.commit(locker);
}
