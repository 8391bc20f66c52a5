// transaction_test.cpp: starting transactions (the TPB, reservations, a
// shutdown), commit and its write order, retaining ends, rollback through
// the savepoint budget, prepare and reconnect, the states one transaction
// sees of another, waiting for a transaction and the dead-transaction
// clean-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/cache/cache_writer.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/changes/savepoint_end.h"
#include "tests/engine/storage/changes/record_change_fixture.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

using namespace Kolvane;
using Kolvane::test::TransactionHarness;

namespace {

// Relation id 5 also serves as the index into a transaction's relation_locks, so that array has to
// be longer than 5 before the slot is read.
constexpr uint16_t kEmployee = 5;

// Gives relation 5 the name "EMPLOYEE" (blank-padded as stored names are).
void define_employee(TransactionHarness& h) {
    RelationBlock* relation = DPG_relation(h.context(), kEmployee);
    // The relation block is given a pointer into this array, so the array has to outlive the call;
    // a local one would leave the name dangling. strlen counts the three trailing blanks too, so
    // name_length is 11, while the parameter blocks below send the 8 letters alone. A lookup that
    // finds the relation has therefore ignored the padding.
    static char name[] = "EMPLOYEE   ";
    relation->name = name;
    relation->name_length = static_cast<uint16_t>(std::strlen(name));
}

// Builds a parameter block of version 3 with one reservation: item, one length byte, the name,
// then whatever bytes follow. reservation(11, "EMPLOYEE", {4}) gives 3, 11, 8, the eight letters
// and 4. The length is cut to one byte, so a name must stay within 255 characters.
std::vector<uint8_t> reservation(uint8_t item, const std::string& name, std::vector<uint8_t> after = {}) {
    std::vector<uint8_t> tpb{3, item, static_cast<uint8_t>(name.size())};
    tpb.insert(tpb.end(), name.begin(), name.end());
    tpb.insert(tpb.end(), after.begin(), after.end());
    return tpb;
}

std::string message(uint16_t facility, uint16_t number) {
    // The buffer starts zeroed, so a lookup that writes nothing yields an empty string. Two empty
    // texts would compare equal, which is why a caller has to check somewhere that a text it
    // relies on is not empty.
    char text[256] = {};
    vtd__find_message(nullptr, facility, number, sizeof text, text, nullptr);
    return text;
}

// Lays the number out low byte first. Going through uint32_t keeps the shift well defined for
// negative numbers: -3 in four bytes is FD FF FF FF. A length above 4 would shift by 32 or more,
// which is undefined, and a shorter length has to be wide enough for the number.
std::vector<uint8_t> number_message(int32_t number, uint32_t length) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < length; ++i)
        bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(number) >> (8 * i)));
    return bytes;
}

// Stores one record into each of count relations of their own (ids from
// first on), in one statement that completes.
void store_in_relations(Kolvane::test::ChangeHarness& c, TransactionRecord* transaction, uint16_t first, int count) {
    // One statement surrounds the whole loop, so the changes gather in a single savepoint and meet
    // the one below together at done(), not relation by relation. Two calls for the same
    // transaction need id ranges that do not overlap, or the relations would no longer be fresh
    // ones.
    Kolvane::test::Statement statement(c.context(), transaction);
    for (int i = 0; i < count; ++i)
        c.raw_store(transaction, Kolvane::test::pattern_image(200, 1), c.make_relation(static_cast<uint16_t>(first + i)));
    statement.done();
}

// What one relation with one changed record costs a savepoint's measure.
int32_t cost_of_one_relation() {
    Kolvane::test::ChangeHarness c;
    TransactionRecord* transaction = c.start();
    Kolvane::test::Statement statement(c.context(), transaction);
    c.raw_store(transaction, Kolvane::test::pattern_image(200, 1));
    // The cost is the limit minus what the measure leaves of it. It has to be read before done(),
    // while the statement's savepoint still holds the change. Tests divide the limit by this cost
    // to learn how many relations fit, so they follow a change of either value.
    const int32_t cost = kRecSavepointBudgetLimit -
                         REC_savepoint_budget(statement.savepoint(), kRecSavepointBudgetLimit);
    statement.done();
    c.rollback(transaction);
    return cost;
}

// The write hook is a plain function without a context argument, so the pages it sees go to this
// global. Their order is the order of the writes, and a test has to clear the list before it
// installs the hook.
std::vector<uint32_t> written_pages;
bool record_write(DatabaseRecord*, uint32_t page) {
    written_pages.push_back(page);
    return true;
}

// Deferred-work routines of the test's own, installed for a scope.
struct WorkCalls {
    bool fail_run = false;
    // Stays -1 until the post-commit routine runs, so -1 afterwards proves that the routine was
    // not called.
    int state_at_post_commit = -1;
    // Pairs of the released savepoint's number and the number of the savepoint that took its work
    // over.
    std::vector<std::pair<int32_t, int32_t>> merged;
    std::vector<int32_t> dropped;
    TransactionHarness* harness = nullptr;
};
// The installed routines capture nothing and reach their records through this pointer. It is set
// only while a DeferredWorkScope lives, and since there is just one pointer, two scopes must not
// overlap.
WorkCalls* calls = nullptr;

struct DeferredWorkScope {
    explicit DeferredWorkScope(WorkCalls& c) {
        calls = &c;
        EngineServices services;
        services.run_deferred_work = [](EngineContext*, TransactionRecord*) {
            if (calls->fail_run)
                ERRS_post_error(qel_random, {STATUS_ARG_STRING, STATUS_word("deferred work failed")});
        };
        services.run_post_commit_work = [](EngineContext*, TransactionRecord* transaction) {
            // Reads the state from disk at the moment of the call, so the record shows whether the
            // commit had already written it by then.
            calls->state_at_post_commit = calls->harness->state_on_disk(transaction->number);
        };
        services.drop_savepoint_work = [](EngineContext*, TransactionRecord*, int32_t savepoint) {
            calls->dropped.push_back(savepoint);
        };
        services.merge_savepoint_work = [](EngineContext*, TransactionRecord*, int32_t savepoint, int32_t next) {
            calls->merged.emplace_back(savepoint, next);
        };
        ENGSVC_install(&services);
    }
    ~DeferredWorkScope() {
        // The routines are removed before the pointer is cleared; the other way round, a call in
        // between would go through a null pointer.
        ENGSVC_install(nullptr);
        calls = nullptr;
    }
};

}  // namespace

// ---- start and the TPB ----

TEST(TransactionStart, ParsesTheParameterBlock) {
    TransactionHarness h;
    define_employee(h);
    // Counted before any transaction starts. Each case has to come back to this number, whether
    // its start was refused or it started and committed, so a lock left behind by one case shows
    // up at once.
    const int baseline = h.requests_of(h.cache.harness.attachment());
    const std::string long_name(32, 'E');

    struct Case {
        const char* label;
        std::vector<uint8_t> tpb;
        QEL_STATUS code = 0;
        QEL_STATUS second = 0;
        uint32_t flags = 0;  // set when it starts
        int level = -1;      // EMPLOYEE's reservation held, -1: none wanted
    };
    // In the skipped items case, item 12 carries length 2 and passes over 99, 99, item 13 carries
    // length 0, and then 14, 16 and 19 raise the three flags. In the case after it, item 12 claims
    // 5 bytes where one is left, which makes the form bad. The isolation cases show that a later
    // item replaces an earlier one: 1 then 2 ends with no consistency flag.
    const Case cases[] = {
        {"empty: concurrency, wait, write", {}, 0, 0, 0},
        {"version 1", {1, 1, 7, 8}, 0, 0, TRF_CONSISTENCY | TRF_NOWAIT | TRF_READ_ONLY},
        {"version 2", {2}, qel_bad_tpb_form, qel_wrotpbver},
        {"item 0", {3, 0}, qel_bad_tpb_form},
        {"item 21", {3, 9, 21}, qel_bad_tpb_form},
        {"concurrency clears consistency", {3, 1, 2}, 0, 0, 0},
        {"read committed clears consistency", {3, 1, 15, 17}, 0, 0, TRF_READ_COMMITTED | TRF_RECORD_VERSION},
        {"skipped items", {3, 12, 2, 99, 99, 13, 0, 14, 16, 19}, 0, 0,
         TRF_IGNORE_LIMBO | TRF_AUTOCOMMIT | TRF_RESTART_REQUESTS},
        {"skip past the end", {3, 12, 5, 1}, qel_bad_tpb_form},
        {"lock_write + exclusive(4)", reservation(11, "EMPLOYEE", {4}), 0, 0, 0, 6},
        {"lock_write + shared(3)", reservation(11, "EMPLOYEE", {3}), 0, 0, 0, 4},
        {"lock_write alone", reservation(11, "EMPLOYEE"), 0, 0, 0, 4},
        {"lock_read + exclusive(5)", reservation(10, "EMPLOYEE", {5}), 0, 0, 0, 3},
        {"lock_read alone takes nothing", reservation(10, "EMPLOYEE"), 0, 0, 0, 0},
        {"name of 32 bytes", reservation(11, long_name), qel_bad_tpb_content, qel_random},
        {"name of 31 bytes is looked up", reservation(11, long_name.substr(1)), qel_bad_tpb_content, qel_relnotdef},
        {"unknown relation", reservation(10, "NOSUCH", {4}), qel_bad_tpb_content, qel_relnotdef},
        {"name past the end", {3, 10, 9, 'E'}, qel_bad_tpb_form},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TransactionRecord* transaction = nullptr;
        // The assignment happens inside the lambda, so the pointer stays null when the start
        // raises an error. A code of 0 stands for a start that raised none.
        EXPECT_EQ(h.cache.harness.error_of([&] { transaction = h.start(c.tpb); }), c.code);
        if (c.code) {
            // The status vector alternates argument kinds and values: the first code is at 1, the
            // second at 3 and the second's argument at 5.
            EXPECT_EQ(h.status()[3], c.second);
            EXPECT_EQ(h.cache.harness.attachment()->transactions, nullptr);
            EXPECT_EQ(h.requests_of(h.cache.harness.attachment()), baseline) << "nothing stays locked";
            if (c.second == qel_random) {
                EXPECT_EQ(reinterpret_cast<const char*>(h.status()[5]), message(8, 159));
            }
            // Byte 3 is the first letter of the name, after version, item and length. It singles
            // out the NOSUCH case from the 31-byte name, which ends with the same second code.
            if (c.second == qel_relnotdef && c.tpb[3] == 'N') {
                EXPECT_STREQ(reinterpret_cast<const char*>(h.status()[5]), "NOSUCH");
            }
            continue;
        }
        ASSERT_NE(transaction, nullptr);
        // A running transaction may carry other flags as well, so only those that the parameter
        // block can set are compared.
        const uint32_t isolation = TRF_CONSISTENCY | TRF_READ_COMMITTED | TRF_NOWAIT | TRF_READ_ONLY |
                                   TRF_RECORD_VERSION | TRF_IGNORE_LIMBO | TRF_AUTOCOMMIT | TRF_RESTART_REQUESTS;
        EXPECT_EQ(transaction->flags & isolation, c.flags);
        // Number and top agree only at the start: a retaining commit of a changed transaction
        // moves the number on and leaves top behind.
        EXPECT_EQ(transaction->number, transaction->top);
        ASSERT_NE(transaction->savepoints, nullptr);
        EXPECT_TRUE(transaction->savepoints->flags & SPF_TRANSACTION);
        // A level of 0 is not the same as -1. With 0 the slot must hold a lock request that has
        // been granted nothing, as for lock_read alone; with -1 the slot is not looked at.
        if (c.level >= 0) {
            ASSERT_GT(transaction->relation_lock_count, kEmployee);
            EngineLock* lock = transaction->relation_locks[kEmployee];
            ASSERT_NE(lock, nullptr);
            EXPECT_EQ(lock->physical, c.level);
        }
        TRN_commit(h.context(), transaction, false);
        EXPECT_EQ(h.requests_of(h.cache.harness.attachment()), baseline);
    }
    // Without this check the comparison for the 32-byte name could pass on two empty texts.
    EXPECT_FALSE(message(8, 159).empty());
}

TEST(TransactionStart, NoAutoUndoAndTheSystemTransactionHaveNoSavepoint) {
    TransactionHarness h;
    // Item 20 turns automatic undo off, so the transaction has no savepoint from the start and its
    // rollback has nothing to undo with.
    TransactionRecord* transaction = h.start({3, 20});
    EXPECT_EQ(transaction->savepoints, nullptr);
    TRN_rollback(h.context(), transaction, false);
    TransactionRecord* system = h.db()->system_transaction;
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->number, 0);
    EXPECT_EQ(system->flags, TRF_SYSTEM | TRF_IGNORE_LIMBO);
}

TEST(TransactionStart, RefusedReservationReleasesTheOnesTaken) {
    TransactionHarness h;
    define_employee(h);
    RelationBlock* second = DPG_relation(h.context(), 6);
    static char name[] = "PROJECT";
    second->name = name;
    second->name_length = 7;
    // The holder runs in the other context, so its locks do not belong to the attachment whose
    // requests are counted on the next line. If the refused start kept its lock on EMPLOYEE, the
    // count would end above the baseline.
    TransactionRecord* holder = h.start(reservation(11, "PROJECT", {4}), h.other_context());
    const int baseline = h.requests_of(h.cache.harness.attachment());
    std::vector<uint8_t> tpb = reservation(11, "EMPLOYEE", {4});
    // The order matters: EMPLOYEE is reserved first and can be granted, then PROJECT meets the
    // holder. Nowait is needed because the holder commits only at the end of this test, so a start
    // that waited for it could not come back.
    tpb.push_back(7);  // nowait
    tpb.insert(tpb.end(), {11, 7, 'P', 'R', 'O', 'J', 'E', 'C', 'T', 4});
    EXPECT_EQ(h.cache.harness.error_of([&] { h.start(tpb); }), qel_lock_conflict);
    EXPECT_EQ(h.requests_of(h.cache.harness.attachment()), baseline);
    EXPECT_EQ(h.cache.harness.attachment()->transactions, nullptr);
    TRN_commit(h.other_context(), holder, false);
}

TEST(TransactionStart, RefusedDuringShutdown) {
    TransactionHarness h;
    h.db()->state |= DBB_state_pending_txn;
    EXPECT_EQ(h.cache.harness.error_of([&] { h.start(); }), qel_shutinprog);
    h.db()->state &= ~DBB_state_pending_txn;
    EXPECT_NE(h.start(), nullptr);
}

// ---- commit ----

TEST(TransactionCommit, WritesItsPagesThenTheStateBeforeReturning) {
    TransactionHarness h;
    TRN_commit(h.context(), h.start(), false);  // the first inventory page exists
    // Flushes what the first commit left dirty, so those pages are not still waiting when the
    // commit under test writes.
    PCACHE_write_dirty(h.context(), kPcacheWriteCommit, 0);
    TransactionRecord* transaction = h.start();
    const int32_t number = transaction->number;

    // A page changed by the transaction.
    h.context()->cache_transaction_number = number;
    // The page is taken and released while the context's cache_transaction_number is the
    // transaction's. That ties the dirty page to this transaction, and the number goes back to 0
    // once the page is released.
    PageWindow window;
    PGSP_take_free_page(h.context(), &window);
    window.page[0] = PT_DATA;
    const int32_t data_page = window.page_number;
    PCACHE_release_page(h.context(), &window);
    h.context()->cache_transaction_number = 0;
    // Set by hand, since the page was changed directly and no record operation has marked the
    // transaction as having written.
    transaction->flags |= TRF_WRITTEN;

    written_pages.clear();
    PCACHE_set_write_hook(&record_write);
    TRN_commit(h.context(), transaction, false);
    PCACHE_set_write_hook(nullptr);

    const auto tip = static_cast<uint32_t>(DPG_page_vector_get(h.db()->inventory_pages, 0));
    // Finds the first write of a page. The two asserts below have to come before the comparison:
    // end() lies after every position, so an inventory page that was never written would otherwise
    // pass as written later.
    auto at = [&](uint32_t page) { return std::find(written_pages.begin(), written_pages.end(), page); };
    ASSERT_NE(at(static_cast<uint32_t>(data_page)), written_pages.end());
    ASSERT_NE(at(tip), written_pages.end());
    EXPECT_LT(at(static_cast<uint32_t>(data_page)), at(tip)) << "the transaction's pages first";
    // On disk when the commit returns, not only in the cache.
    EXPECT_EQ(h.state_on_disk(number), TS_COMMITTED);
}

TEST(TransactionCommit, CommittedStateSurvivesAReopen) {
    TransactionHarness h;
    TransactionRecord* committed = h.start();
    TransactionRecord* rolled_back = h.start();
    TransactionRecord* open = h.start();
    const int32_t numbers[] = {committed->number, rolled_back->number, open->number};
    TRN_commit(h.context(), committed, false);
    // Every savepoint is popped, the transaction-level one included, before the rollback. With
    // none left there is nothing to undo from, so the number has to end as dead and not as
    // committed.
    rolled_back->flags |= TRF_NO_AUTO_UNDO;  // nothing can be undone: dead
    while (rolled_back->savepoints)
        REC_undo_savepoint(h.context(), rolled_back);
    TRN_rollback(h.context(), rolled_back, false);
    // The transaction goes without an end, so its number is still active on disk when the file is
    // reopened.
    h.vanish(open);

    h.cache.shutdown_and_reopen();
    uint32_t buffers = 50;
    PCACHE_create(h.context(), &buffers, false);
    h.db()->inventory_pages = nullptr;  // found again through RDB$PAGES
    // Dropping the cached inventory along with the page vector makes the states below come from
    // the file and not from memory left over from before the reopen.
    h.db()->transaction_inventory = nullptr;
    EXPECT_EQ(TRN_fetch_state(h.context(), numbers[0]), TS_COMMITTED);
    EXPECT_EQ(TRN_fetch_state(h.context(), numbers[1]), TS_DEAD);
    EXPECT_EQ(TRN_fetch_state(h.context(), numbers[2]), TS_ACTIVE);
}

// The header counts a reservation of numbers ahead of those given out:
// the file's header covers every number whose end is on disk, never counts
// past the inventory page of the last one given out, and once the database
// is closed counts exactly the numbers given out.  With another process at
// the database it counts exactly at once.
TEST(TransactionNumbers, TheHeaderOnDiskCountsAReservationWithinTheInventoryPage) {
    TransactionHarness h;
    // Numbers per inventory page. The first page covers numbers up to T - 1, so T is the first
    // number of the second page.
    const int32_t T = h.per_page();
    // Reads the header from the file, past the cache, so it shows what another opener would find.
    // The image is copied out and stays alive until the field has been read.
    const auto next_on_disk = [&] {
        const std::vector<uint8_t> image = h.cache.harness.read_page(kHeaderPage);
        return reinterpret_cast<const HeaderPage*>(image.data())->next_transaction;
    };
    int32_t last = 0;
    bool ahead = false;
    // A reservation reaches at most 100 past the last number, so 250 transactions run through more
    // than one of them. Being ahead is collected over the loop, because the header may be exact at
    // the moment a reservation is used up.
    for (int i = 0; i < 250; ++i) {
        TransactionRecord* transaction = h.start();
        last = transaction->number;
        TRN_commit(h.context(), transaction, false);
        const int32_t counted = next_on_disk();
        ASSERT_GE(counted, last) << "the end of " << last << " is on disk";
        ASSERT_LE(counted, last + 100);
        ahead = ahead || counted > last;
    }
    EXPECT_TRUE(ahead);
    h.cache.shutdown_and_reopen();
    EXPECT_EQ(next_on_disk(), last) << "a close gives the reservation back";
    uint32_t buffers = 50;
    PCACHE_create(h.context(), &buffers, false);
    h.db()->inventory_pages = nullptr;
    h.db()->transaction_inventory = nullptr;
    h.db()->state &= ~DBB_state_locks_real;  // the process is still alone at the database

    // Near the end of an inventory page the reservation stops at its last
    // number; the first number of the next page makes that page first.
    h.set_header(T - 30, 1, 1);
    // Starting at T - 29, a full reservation would cross into the next page, so the header stays
    // at T - 1 for every number below T. Number T opens the new page and reserves up to T + 100; T
    // + 1 comes out of that reservation and leaves the header where it was.
    for (int32_t number = T - 29; number <= T + 1; ++number) {
        TransactionRecord* transaction = h.start();
        ASSERT_EQ(transaction->number, number);
        TRN_commit(h.context(), transaction, false);
        const int32_t counted = next_on_disk();
        ASSERT_GE(counted, number);
        ASSERT_EQ(counted, number < T ? T - 1 : T + 100) << "number " << number;
    }

    // Another process: the header counts exactly, the reserved numbers
    // left are given up.
    h.db()->state |= DBB_state_locks_real;
    // Only T and T + 1 were used of the reservation up to T + 100. Numbers T + 2 to T + 100 are
    // skipped, and the next start takes T + 101, right after what the header already counted.
    for (const int32_t expected : {T + 101, T + 102}) {
        TransactionRecord* shared = h.start();
        EXPECT_EQ(shared->number, expected);
        TRN_commit(h.context(), shared, false);
        EXPECT_EQ(next_on_disk(), expected);
    }
    h.db()->state &= ~DBB_state_locks_real;
}

TEST(TransactionCommit, RetainingWithoutChangesKeepsItsNumber) {
    TransactionHarness h;
    TransactionRecord* transaction = h.start();
    const int32_t number = transaction->number;
    EngineLock* lock = transaction->lock;
    // The transaction has not written, so a retaining commit has no end to record: number, lock
    // and active state all stay. The next test sets TRF_WRITTEN and gets the opposite.
    TRN_commit(h.context(), transaction, true);
    EXPECT_EQ(transaction->number, number);
    EXPECT_EQ(transaction->lock, lock);
    EXPECT_EQ(TIP_read_state(h.context(), number), TS_ACTIVE);
    TRN_commit(h.context(), transaction, false);
}

TEST(TransactionCommit, RetainingTakesANewNumberAndKeepsItsSnapshot) {
    TransactionHarness h;
    TransactionRecord* transaction = h.start();
    const int32_t first = transaction->number;
    // Starts after the first transaction and commits in the other context, so its number lies just
    // above the snapshot's top.
    TransactionRecord* later = h.start({}, h.other_context());
    TRN_commit(h.other_context(), later, false);
    const int32_t later_number = first + 1;

    transaction->flags |= TRF_WRITTEN;
    TRN_commit(h.context(), transaction, true);
    const int32_t second = transaction->number;
    EXPECT_GT(second, later_number);
    // The snapshot is bounded by top, not by the current number. If first is 1, the later
    // transaction is 2 and the new number is above 2; top stays 1, so 2 is still seen as active
    // although it has committed.
    EXPECT_EQ(transaction->top, first);
    EXPECT_EQ(h.state_on_disk(first), TS_COMMITTED);
    EXPECT_EQ(TRN_state_of(h.context(), transaction, first), TS_COMMITTED) << "its former number";
    EXPECT_EQ(TRN_state_of(h.context(), transaction, later_number), TS_ACTIVE) << "the snapshot stays";
    EXPECT_FALSE(transaction->flags & TRF_WRITTEN);
    ASSERT_NE(transaction->savepoints, nullptr);
    EXPECT_TRUE(transaction->savepoints->flags & SPF_TRANSACTION);
    EXPECT_EQ(transaction->lock->physical, LOCK_MODE_EXCLUSIVE);

    // Nothing was changed since the commit, yet unlike a retaining commit in that position, a
    // retaining rollback does end the number and take a new one.
    TRN_rollback(h.context(), transaction, true);  // retaining rollback: dead, goes on
    EXPECT_EQ(TIP_read_state(h.context(), second), TS_DEAD);
    EXPECT_GT(transaction->number, second);
    TRN_commit(h.context(), transaction, false);
}

TEST(TransactionCommit, DeferredWorkRunsFirstAndItsFailureFailsTheCommit) {
    TransactionHarness h;
    WorkCalls work;
    work.harness = &h;
    // Declared after the harness and so destroyed before it: the routines are gone by the time the
    // harness they read through closes.
    DeferredWorkScope scope(work);
    TransactionRecord* transaction = h.start();
    const int32_t number = transaction->number;
    work.fail_run = true;
    // The error leaves the commit before any state is written: the number is still active, the
    // transaction is still on the attachment's list and the post-commit routine has not run. The
    // same transaction can therefore be committed again once the work succeeds.
    EXPECT_EQ(h.cache.harness.error_of([&] { TRN_commit(h.context(), transaction, false); }), qel_random);
    EXPECT_EQ(TIP_read_state(h.context(), number), TS_ACTIVE);
    EXPECT_EQ(h.cache.harness.attachment()->transactions, transaction) << "still there to roll back";
    EXPECT_EQ(work.state_at_post_commit, -1);
    work.fail_run = false;
    TRN_commit(h.context(), transaction, false);
    EXPECT_EQ(work.state_at_post_commit, TS_COMMITTED) << "post-commit work runs once the state is on disk";
}

TEST(TransactionSavepoints, DeferredWorkIsMergedOnReleaseAndDroppedOnUndo) {
    TransactionHarness h;
    WorkCalls work;
    work.harness = &h;
    DeferredWorkScope scope(work);
    TransactionRecord* transaction = h.start();
    Savepoint* bottom = transaction->savepoints;
    Savepoint* released = REC_start_savepoint(h.context(), transaction);
    released->flags |= SPF_DEFERRED_WORK;
    const int32_t released_number = released->number;
    // The verb count decides what this call does. At 0 the savepoint is merely released, and its
    // deferred work passes to the one below; at 1, as set further down, its changes are undone and
    // its work is dropped.
    EXPECT_TRUE(REC_undo_savepoint(h.context(), transaction));
    ASSERT_EQ(work.merged.size(), 1u);
    EXPECT_EQ(work.merged[0], std::make_pair(released_number, bottom->number));
    EXPECT_TRUE(bottom->flags & SPF_DEFERRED_WORK) << "the flag moves down";

    Savepoint* undone = REC_start_savepoint(h.context(), transaction);
    // A reused savepoint has to come back with cleared flags and a new, higher number. An old
    // SPF_DEFERRED_WORK or an old number would tie it to work that was merged earlier.
    EXPECT_EQ(undone, released) << "a popped savepoint is reused";
    EXPECT_EQ(undone->flags, 0);
    EXPECT_GT(undone->number, released_number);
    undone->flags |= SPF_DEFERRED_WORK;
    undone->verb_count = 1;
    EXPECT_TRUE(REC_undo_savepoint(h.context(), transaction));
    // The number can still be read after the pop, because a popped savepoint is kept for reuse and
    // not freed.
    EXPECT_EQ(work.dropped, std::vector<int32_t>{undone->number});
    EXPECT_EQ(transaction->savepoints, bottom);

    TRN_rollback(h.context(), transaction, false);
    EXPECT_FALSE(REC_undo_savepoint(h.context(), h.db()->system_transaction)) << "nothing for the system transaction";
}

// ---- rollback ----

// The measure counts every savepoint of the transaction: below the budget
// the rollback undoes everything (committed, nothing remains); at or above
// it the changes stay and the transaction is dead.
TEST(TransactionRollback, TheSavepointBudgetDecidesBetweenCommittedAndDead) {
    const int32_t cost = cost_of_one_relation();
    ASSERT_GT(cost, 0);
    struct Case {
        int below;  // relations changed under the transaction-level savepoint
        int above;  // and under a user savepoint above it
        TransactionState state;
    };
    // With a limit of 100 and a cost of 7, under is 99 / 7 = 14 relations, costing 98 and just
    // below the limit. half is (14 + 2) / 2 = 8: one savepoint costs 56 and fits, two cost 112 and
    // do not. Only a measure that adds up all savepoints can tell the last case from the others.
    const int under = (kRecSavepointBudgetLimit - 1) / cost;
    const int half = (kRecSavepointBudgetLimit / cost + 2) / 2;
    ASSERT_LE(half * cost, kRecSavepointBudgetLimit) << "each savepoint alone stays within the budget";
    for (const Case& k : {Case{1, 0, TS_COMMITTED}, Case{under, 0, TS_COMMITTED}, Case{1, 1, TS_COMMITTED},
                          Case{half, half, TS_DEAD}}) {
        SCOPED_TRACE(testing::Message() << k.below << " + " << k.above << " relations");
        Kolvane::test::ChangeHarness c;
        TransactionRecord* transaction = c.start();
        store_in_relations(c, transaction, 200, k.below);
        if (k.above) {
            REC_start_savepoint(c.context(), transaction)->flags |= SPF_USER;
            // The ids continue after those used below, so each relation is changed under exactly
            // one savepoint and counts once.
            store_in_relations(c, transaction, static_cast<uint16_t>(200 + k.below), k.above);
        }
        EXPECT_EQ(REC_transaction_budget(transaction, kRecSavepointBudgetLimit) > 0, k.state == TS_COMMITTED);
        const int32_t number = transaction->number;
        c.rollback(transaction);
        EXPECT_EQ(TIP_read_state(c.context(), number), k.state);
        // A committed rollback took its records out; a dead one left them for
        // the readers to back out.
        EXPECT_EQ(c.chain(0, DPG_relation(c.context(), 200)).size(), k.state == TS_COMMITTED ? 0u : 1u);
        // Relation 200 is changed in every case. A new reader finds no record in it either way, so
        // the rollback's outcome differs in what is left on the page, not in what is seen.
        EXPECT_EQ(c.read_fresh(0, DPG_relation(c.context(), 200)), std::nullopt);
    }
}

TEST(TransactionRollback, AStatementOverTheBudgetGivesTheTransactionSavepointUp) {
    const int32_t cost = cost_of_one_relation();
    Kolvane::test::ChangeHarness c;
    TransactionRecord* transaction = c.start();
    // The statement completes: its savepoint is released into the one below,
    // which cannot keep that much.
    store_in_relations(c, transaction, 200, kRecSavepointBudgetLimit / cost + 1);
    // With the transaction-level savepoint gone, the later rollback has nothing to undo from and
    // must leave the transaction dead.
    EXPECT_EQ(transaction->savepoints, nullptr);
    const int32_t number = transaction->number;
    c.rollback(transaction);
    EXPECT_EQ(TIP_read_state(c.context(), number), TS_DEAD);
}

// Changes recorded straight under the transaction-level savepoint (a
// statement running on it, no savepoint of its own) can grow it over the
// budget unchecked.  The next check gives it up while it is the newest:
// the release of an empty savepoint, or the check alone (what a request
// run that needed no savepoint ends with).  A savepoint above it keeps the
// check alone away from it.
TEST(TransactionRollback, ABudgetCheckGivesUpATransactionSavepointGrownOverIt) {
    const int32_t cost = cost_of_one_relation();
    struct Case {
        const char* name;
        // A plain function pointer, so that the engine's own check and a lambda without captures
        // both fit. It returns void, which the fatal assertion inside the lambda requires.
        void (*check)(EngineContext*, TransactionRecord*);
    };
    const Case cases[] = {
        {"an empty savepoint released",
         [](EngineContext* context, TransactionRecord* transaction) {
             REC_start_savepoint(context, transaction);
             ASSERT_TRUE(REC_undo_savepoint(context, transaction));
         }},
        {"the check alone", &REC_check_transaction_budget},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Kolvane::test::ChangeHarness c;
        TransactionRecord* transaction = c.start();
        Savepoint* top = REC_transaction_savepoint(transaction);
        ASSERT_EQ(transaction->savepoints, top);
        // Raising the verb count by hand stands in for a statement that runs on this savepoint
        // itself. It is lowered again after the stores, since a count above 0 would make a pop
        // undo the changes instead of releasing them.
        ++top->verb_count;
        // The loop runs once more than the number of relations that fit: with a limit of 100 and a
        // cost of 7 that is 15 relations, costing 105.
        for (int i = 0; i <= kRecSavepointBudgetLimit / cost; ++i)
            c.raw_store(transaction, Kolvane::test::pattern_image(200, 1),
                        c.make_relation(static_cast<uint16_t>(200 + i)));
        --top->verb_count;
        ASSERT_EQ(transaction->savepoints, top);
        EXPECT_LT(REC_transaction_budget(transaction, kRecSavepointBudgetLimit), 0);
        Savepoint* above = REC_start_savepoint(c.context(), transaction);
        // The check looks at the newest savepoint only. With an empty one on top it must leave the
        // list as it is, even though the one below is over the budget.
        REC_check_transaction_budget(c.context(), transaction);
        EXPECT_EQ(transaction->savepoints, above);
        EXPECT_EQ(above->next, top);
        // Popping it through REC_undo_savepoint would run the very check that the case is about to
        // trigger. The steps here do the list work alone: unlink it, then put it on the
        // transaction's free list.
        transaction->savepoints = above->next;  // taken off unchecked
        above->next = transaction->free_savepoints;
        transaction->free_savepoints = above;
        k.check(c.context(), transaction);
        EXPECT_EQ(transaction->savepoints, nullptr);
        const int32_t number = transaction->number;
        c.rollback(transaction);
        EXPECT_EQ(TIP_read_state(c.context(), number), TS_DEAD);
    }
}

TEST(TransactionRollback, UserSavepointsAreUndoneBeforeTheTransactionSavepoint) {
    Kolvane::test::ChangeHarness c;
    TransactionRecord* creator = c.start();
    const int32_t first = c.store(creator, Kolvane::test::pattern_image(200, 1));
    const int32_t second = c.store(creator, Kolvane::test::pattern_image(200, 2));
    c.commit(creator);

    TransactionRecord* transaction = c.start();
    c.modify(transaction, first, Kolvane::test::pattern_image(200, 3));
    Savepoint* user = REC_start_savepoint(c.context(), transaction);
    user->flags |= SPF_USER;
    EXPECT_GT(user->number, user->next->number) << "numbers only grow";
    c.modify(transaction, second, Kolvane::test::pattern_image(200, 4));
    // The first record is now changed under both savepoints. Undoing the newest one takes it from
    // 5 back to 3, and the one below takes it from 3 to 1. In the reverse order, 3 could be what
    // remains.
    c.modify(transaction, first, Kolvane::test::pattern_image(200, 5));
    ASSERT_NE(user->actions, nullptr);
    ASSERT_NE(user->next->actions, nullptr);
    const int32_t number = transaction->number;
    c.rollback(transaction);
    EXPECT_EQ(TIP_read_state(c.context(), number), TS_COMMITTED);
    EXPECT_EQ(c.read_fresh(first), Kolvane::test::pattern_image(200, 1));
    EXPECT_EQ(c.read_fresh(second), Kolvane::test::pattern_image(200, 2));
    // A chain of one means the undo also removed the back versions and did not just restore the
    // contents.
    EXPECT_EQ(c.chain(first).size(), 1u);
}

// ---- prepare and reconnect ----

TEST(TransactionReconnect, FindsALimboTransactionAndRefusesOthers) {
    TransactionHarness h;
    TransactionRecord* prepared = h.start();
    const int32_t limbo = prepared->number;
    TRN_prepare(h.context(), prepared, 0, nullptr);
    EXPECT_TRUE(prepared->flags & TRF_PREPARED);
    EXPECT_EQ(h.state_on_disk(limbo), TS_LIMBO) << "on disk when the prepare returns";
    // The limbo state is on disk, so it outlasts the transaction in memory. Only the number is
    // left to reconnect by.
    h.vanish(prepared);  // its attachment went away

    TransactionRecord* committed = h.start();
    const int32_t committed_number = committed->number;
    TRN_commit(h.context(), committed, false);
    TransactionRecord* dead = h.start({3, 20});
    const int32_t dead_number = dead->number;
    TRN_rollback(h.context(), dead, false);
    TransactionRecord* running = h.start();

    struct Refusal {
        int32_t number;
        uint32_t length;
        uint16_t text;
    };
    // The committed number is sent in four bytes and in one, so short messages have to be decoded
    // as well. The number 50 above the running one has not been given out and -3 cannot be, and
    // both get the same text, 265.
    for (const Refusal& r : {Refusal{committed_number, 4, 263}, Refusal{committed_number, 1, 263},
                             Refusal{dead_number, 2, 264}, Refusal{running->number, 4, 262},
                             Refusal{running->number + 50, 4, 265}, Refusal{-3, 4, 265}}) {
        SCOPED_TRACE(r.number);
        std::vector<uint8_t> bytes = number_message(r.number, r.length);
        EXPECT_EQ(h.cache.harness.error_of(
                      [&] { TRN_reconnect(h.context(), bytes.data(), static_cast<uint32_t>(bytes.size())); }),
                  qel_no_recon);
        EXPECT_EQ(h.status()[3], qel_tra_state);
        EXPECT_EQ(h.status()[4], STATUS_ARG_NUMBER);
        EXPECT_EQ(h.status()[5], r.number);
        EXPECT_EQ(reinterpret_cast<const char*>(h.status()[7]), message(15, r.text));
    }
    EXPECT_EQ(message(15, 263), "committed");

    // Kept beyond this call, because the read-only check at the end sends the same bytes again.
    std::vector<uint8_t> bytes = number_message(limbo, 4);
    TransactionRecord* reconnected = TRN_reconnect(h.context(), bytes.data(), 4);
    ASSERT_NE(reconnected, nullptr);
    EXPECT_EQ(reconnected->number, limbo);
    // The reconnected transaction counts as written, so its commit has an end to record and turns
    // the limbo number into a committed one.
    EXPECT_EQ(reconnected->flags & (TRF_WRITTEN | TRF_RECONNECTED | TRF_PREPARED),
              TRF_WRITTEN | TRF_RECONNECTED | TRF_PREPARED);
    EXPECT_EQ(h.cache.harness.attachment()->transactions, reconnected);
    TRN_commit(h.context(), reconnected, false);
    EXPECT_EQ(h.state_on_disk(limbo), TS_COMMITTED);
    TRN_commit(h.context(), running, false);

    h.db()->flags |= DBB_read_only;
    // By now the number is committed, which would be refused with qel_no_recon. Getting the
    // read-only error instead shows that the database is checked before the transaction's state.
    EXPECT_EQ(h.cache.harness.error_of([&] { TRN_reconnect(h.context(), bytes.data(), 4); }),
              qel_read_only_database);
    h.db()->flags &= ~DBB_read_only;
}

// ---- states ----

TEST(TransactionStates, StateOfFollowsItsRulesInOrder) {
    TransactionHarness h;
    // The numbers in the margin depend on the order of these starts. Transaction 3 starts while 2
    // runs and after 1 has ended, so its snapshot records 1 as committed and 2 as active.
    TransactionRecord* a = h.start();
    TRN_commit(h.context(), a, false);                          // 1 committed
    TransactionRecord* b = h.start({}, h.other_context());      // 2 runs
    TransactionRecord* c = h.start();                           // 3: the snapshot asking
    // Read committed together with read only makes a transaction precommitted. It holds no lock of
    // its own, so others learn its state from the precommitted vector.
    TransactionRecord* p = h.start({3, 15, 8});                 // 4 precommitted
    TransactionRecord* d = h.start({}, h.other_context());      // 5 started after c
    TRN_commit(h.other_context(), d, false);
    TransactionRecord* rc = h.start({3, 15});                   // 6 read committed
    ASSERT_EQ(c->number, 3);
    ASSERT_TRUE(p->flags & TRF_PRECOMMITTED);
    EXPECT_EQ(p->lock, nullptr);
    EXPECT_EQ(TRN_fetch_state(h.context(), 4), TS_PRECOMMITTED);

    EXPECT_EQ(TRN_state_of(h.context(), c, 4), TS_PRECOMMITTED) << "1: precommitted, even above its top";
    EXPECT_EQ(TRN_state_of(h.context(), c, 3), TS_SELF) << "2: itself";
    EXPECT_EQ(TRN_state_of(h.context(), c, 0), TS_COMMITTED) << "3: number 0";
    EXPECT_EQ(TRN_state_of(h.context(), h.db()->system_transaction, 2), TS_COMMITTED) << "4: system";
    EXPECT_EQ(TRN_state_of(h.context(), rc, 2), TS_ACTIVE) << "5: read committed, running";
    EXPECT_EQ(TRN_state_of(h.context(), rc, 5), TS_COMMITTED) << "5: read committed sees later commits";
    // Transaction 5 has already committed, but 5 is above the snapshot's top of 3, so it counts as
    // active without its real state being looked up.
    EXPECT_EQ(TRN_state_of(h.context(), c, 5), TS_ACTIVE) << "7: started after it";
    EXPECT_EQ(TRN_state_of(h.context(), c, 1), TS_COMMITTED) << "8: its vector";
    EXPECT_EQ(TRN_state_of(h.context(), c, 2), TS_ACTIVE) << "8: its vector";

    TRN_commit(h.other_context(), b, false);
    EXPECT_EQ(TRN_state_of(h.context(), rc, 2), TS_COMMITTED) << "read committed: the current state";
    EXPECT_EQ(TRN_state_of(h.context(), c, 2), TS_ACTIVE) << "snapshot: the state at its start";

    c->flags |= TRF_WRITTEN;
    TRN_commit(h.context(), c, true);
    // The retaining commit gave the transaction a new number, so 3 is no longer itself. It still
    // has to see what it wrote under 3, hence committed.
    EXPECT_EQ(TRN_state_of(h.context(), c, 3), TS_COMMITTED) << "6: a former number";
    TRN_commit(h.context(), c, false);
    TRN_commit(h.context(), p, false);
    // Swapping 4 for 4 changes nothing and only tells whether 4 is in the vector.
    EXPECT_FALSE(TRN_swap_precommitted(h.db(), 4, 4)) << "released: out of the vector";
    TRN_commit(h.context(), rc, false);
}

TEST(TransactionStates, WaitForTurnsALeftoverActiveIntoDead) {
    TransactionHarness h;
    TransactionRecord* leftover = h.start({}, h.other_context());
    const int32_t leftover_number = leftover->number;
    // The transaction disappears without recording an end. The inventory still says active, but no
    // one holds its lock any more.
    h.vanish(leftover, h.other_context());
    TransactionRecord* running = h.start({}, h.other_context());
    TransactionRecord* finished = h.start({}, h.other_context());
    const int32_t finished_number = finished->number;
    TRN_commit(h.other_context(), finished, false);
    TransactionRecord* asker = h.start({3, 7});  // nowait

    EXPECT_EQ(TRN_state_of(h.context(), asker, leftover_number), TS_ACTIVE);
    // Asking for the state only reads it, as the line above shows. Waiting goes for the lock, and
    // getting it while the inventory still says active proves the owner is gone, so the number is
    // marked dead in the inventory and in the asker's snapshot.
    EXPECT_EQ(TRN_wait_for(h.context(), asker, leftover_number, true), TS_DEAD);
    EXPECT_EQ(TIP_read_state(h.context(), leftover_number), TS_DEAD);
    EXPECT_EQ(TRN_state_of(h.context(), asker, leftover_number), TS_DEAD) << "kept in its view";

    EXPECT_EQ(TRN_wait_for(h.context(), asker, running->number, false), TS_ACTIVE);
    EXPECT_EQ(TRN_wait_for(h.context(), asker, running->number, true), TS_ACTIVE) << "nowait: no waiting";
    // The nowait result comes back as a state, not as an error, so the status vector stays clean.
    EXPECT_EQ(h.status()[1], 0);
    EXPECT_EQ(TRN_wait_for(h.context(), asker, finished_number, true), TS_COMMITTED);
    EXPECT_TRUE(TRN_any_active(h.context()));
    TRN_commit(h.other_context(), running, false);
    TRN_commit(h.context(), asker, false);
}

TEST(TransactionStates, StartAtAHundredCleansLeftoversOnTheWay) {
    TransactionHarness h;
    TRN_commit(h.context(), h.start(), false);
    // The header now counts 96 numbers as given out, though only number 1 was ever started. The
    // next start takes 97, and 2 to 96 look active with no transaction behind them.
    h.set_header(96, 1, 1);  // 2 .. 96 were numbered and vanished
    TransactionRecord* blocker = h.start({}, h.other_context());  // 97
    TransactionRecord* gone = h.start();                          // 98
    h.vanish(gone);
    TRN_commit(h.context(), h.start(), false);                   // 99
    // The clean-up runs as part of this start, since it is given number 100. It walks up from the
    // oldest numbers and turns those whose owner is gone into dead.
    TransactionRecord* hundred = h.start();
    ASSERT_EQ(hundred->number, 100);
    // 2 .. 96 died without a trace: dead now; the scan stops at the one that runs.
    for (int32_t n : {2, 50, 96})
        EXPECT_EQ(TIP_read_state(h.context(), n), TS_DEAD) << n;
    // The walk ends at 97, whose owner still runs, and that becomes the oldest active number.
    // Number 98 is just as abandoned, but lies beyond the stop.
    EXPECT_EQ(hundred->oldest_active, 97);
    EXPECT_EQ(TIP_read_state(h.context(), 98), TS_ACTIVE) << "above the one that runs: left alone";
    TRN_commit(h.context(), hundred, false);
    TRN_commit(h.other_context(), blocker, false);
}

TEST(TransactionStates, CleanupDeadTurnsEveryLeftoverActiveIntoDead) {
    TransactionHarness h;
    TransactionRecord* first = h.start();
    TransactionRecord* second = h.start();
    TransactionRecord* third = h.start();
    const int32_t numbers[] = {first->number, second->number, third->number};
    TRN_commit(h.context(), second, false);
    h.vanish(first);

    // Not while a transaction of the database remains.
    TRN_cleanup_dead(h.context());
    EXPECT_EQ(TIP_read_state(h.context(), numbers[0]), TS_ACTIVE);

    // With the last transaction gone, nothing in this database can still own an active number. The
    // same call that did nothing before now marks the first and third dead and leaves the
    // committed second alone.
    h.vanish(third);
    TRN_cleanup_dead(h.context());
    EXPECT_EQ(TIP_read_state(h.context(), numbers[0]), TS_DEAD);
    EXPECT_EQ(TIP_read_state(h.context(), numbers[1]), TS_COMMITTED);
    EXPECT_EQ(TIP_read_state(h.context(), numbers[2]), TS_DEAD);
    EXPECT_FALSE(TRN_any_active(h.context()));
}
