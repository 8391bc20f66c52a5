// transaction_inventory_test.cpp: inventory pages made at the first
// transaction and at each page's capacity, states set, read and copied
// (ranges off a byte boundary, across pages), the state cache (loading,
// dropping blocks, numbers beyond it) and a read-only database.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/shared/base/engine_errors.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/records/record_compression.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/changes/transaction_end.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

using namespace Kolvane;
using Kolvane::test::TransactionHarness;

namespace {

std::vector<uint8_t> page_image(TransactionHarness& h, int32_t page) {
    PageWindow window;
    window.page_number = page;
    const uint8_t* image = PCACHE_fetch_page(h.context(), &window, kPcacheLevelRead, 0);
    std::vector<uint8_t> copy(image, image + h.db()->page_size);
    PCACHE_release_page(h.context(), &window);
    return copy;
}

int32_t inventory_page(TransactionHarness& h, uint32_t sequence) {
    return DPG_page_vector_get(h.db()->inventory_pages, sequence);
}

}  // namespace

TEST(TransactionInventoryPages, TheFirstTransactionMakesSequenceZero) {
    TransactionHarness h;
    EXPECT_EQ(inventory_page(h, 0), 0);
    TransactionRecord* transaction = h.start();
    EXPECT_EQ(transaction->number, 1);
    const int32_t page = inventory_page(h, 0);
    ASSERT_GT(page, 0);
    std::vector<uint8_t> image = page_image(h, page);
    EXPECT_EQ(image[0], PT_TX_INVENTORY);
    EXPECT_EQ(reinterpret_cast<TransactionStatePage*>(image.data())->next_page, 0u);
    EXPECT_EQ(TIP_read_state(h.context(), 1), TS_ACTIVE);
    TRN_commit(h.context(), transaction, false);
    EXPECT_EQ(TIP_read_state(h.context(), 1), TS_COMMITTED);

    // The page is found again from RDB$PAGES once the vector is forgotten.
    h.db()->inventory_pages = nullptr;
    EXPECT_EQ(TIP_page_number(h.context(), 0), page);
}

namespace {

std::vector<uint32_t> pages_written;

bool note_write(DatabaseRecord*, uint32_t page) {
    pages_written.push_back(page);
    return true;
}

// The RDB$PAGES data page that holds the row of inventory page sequence.
int32_t row_page_of(TransactionHarness& h, int32_t sequence) {
    RecordAccess rpb;
    rpb.relation = DPG_relation(h.context(), 0);
    int32_t found = 0;
    while (DPG_next_record(h.context(), &rpb, kPcacheLevelRead, false, false)) {
        std::vector<uint8_t> image(64);
        uint8_t* end = SQZ_decompress(rpb.address, rpb.length, image.data(), image.data() + image.size());
        const PageRowImage row = DPG_decode_page_row(image.data(), static_cast<size_t>(end - image.data()));
        if (row.page_type == kDpgRowInventoryPage && row.sequence == sequence)
            found = rpb.page;
        PCACHE_release_page(h.context(), &rpb.window);
    }
    return found;
}

}  // namespace

// A crash between the two writes must never leave a header that counts
// transactions on an inventory page no row can find.
TEST(TransactionInventoryPages, TheHeaderCountingANewPageReachesTheDiskAfterItsRow) {
    TransactionHarness h;
    pages_written.clear();
    PCACHE_set_write_hook(note_write);
    TransactionRecord* transaction = h.start();
    TRN_commit(h.context(), transaction, false);
    PCACHE_write_dirty(h.context(), kPcacheWriteAllNotOnDisk, 0);
    PCACHE_set_write_hook(nullptr);

    const uint32_t inventory = static_cast<uint32_t>(inventory_page(h, 0));
    const uint32_t row = static_cast<uint32_t>(row_page_of(h, 0));
    ASSERT_GT(row, 0u);
    const auto first_of = [](uint32_t page, size_t from) {
        for (size_t i = from; i < pages_written.size(); ++i)
            if (pages_written[i] == page)
                return i;
        return pages_written.size();
    };
    const size_t inventory_written = first_of(inventory, 0);
    const size_t header_written = first_of(kHeaderPage, inventory_written);
    ASSERT_LT(inventory_written, pages_written.size());
    ASSERT_LT(header_written, pages_written.size());
    EXPECT_LT(first_of(row, 0), header_written);
}

// A state set in the cache but not yet written (a commit in the middle of
// its write) can raise the oldest numbers the next start puts in the
// header: the header must then reach the disk after the inventory page.
TEST(TransactionInventoryPages, TheHeaderRaisingTheOldestNumbersReachesTheDiskAfterTheStates) {
    TransactionHarness h;
    TransactionRecord* first = h.start();
    const int32_t number = first->number;
    TRN_commit(h.context(), first, false);
    PCACHE_write_dirty(h.context(), kPcacheWriteAllNotOnDisk, 0);

    // Another transaction's commit, seen in the cache before its page is written.
    TransactionRecord* second = h.start();
    const int32_t committing = second->number;
    TIP_set_state(h.context(), nullptr, committing, TS_COMMITTED, false);
    h.db()->oldest_active = std::max(h.db()->oldest_active, committing + 1);
    h.db()->oldest_interesting = std::max(h.db()->oldest_interesting, committing);
    pages_written.clear();
    PCACHE_set_write_hook(note_write);
    // The next start moves the header's reservation of numbers on (as the
    // first one after an open does), which is when the page takes the
    // raised oldest numbers.
    h.db()->page_cache->header_reservation = 0;
    TransactionRecord* third = h.start();
    PCACHE_write_dirty(h.context(), kPcacheWriteAllNotOnDisk, 0);
    PCACHE_set_write_hook(nullptr);

    const auto first_of = [](uint32_t page) {
        return std::find(pages_written.begin(), pages_written.end(), page) - pages_written.begin();
    };
    const uint32_t inventory = static_cast<uint32_t>(inventory_page(h, 0));
    ASSERT_LT(static_cast<size_t>(first_of(kHeaderPage)), pages_written.size());
    EXPECT_LT(first_of(inventory), first_of(kHeaderPage));
    EXPECT_GT(committing, number);
    TRN_commit(h.context(), third, false);
    TRN_commit(h.context(), second, false);
}

TEST(TransactionInventoryPages, EachPageIsMadeWhenNextReachesItsFirstNumber) {
    TransactionHarness h;
    const int32_t T = h.per_page();
    ASSERT_EQ(T, 4016);
    TRN_commit(h.context(), h.start(), false);  // sequence 0 exists
    h.set_header(T - 3, T - 3, T - 3);

    TransactionRecord* two_before = h.start();
    TransactionRecord* last_of_zero = h.start();
    EXPECT_EQ(last_of_zero->number, T - 1);
    EXPECT_EQ(inventory_page(h, 1), 0) << "T - 1 is still on sequence 0";
    TransactionRecord* first_of_one = h.start();
    ASSERT_EQ(first_of_one->number, T);
    const int32_t page1 = inventory_page(h, 1);
    ASSERT_GT(page1, 0);
    EXPECT_EQ(reinterpret_cast<TransactionStatePage*>(page_image(h, inventory_page(h, 0)).data())->next_page,
              static_cast<uint32_t>(page1));

    TRN_commit(h.context(), last_of_zero, false);
    TRN_rollback(h.context(), first_of_one, false);
    TRN_commit(h.context(), two_before, false);
    // T - 1 is the last position of page 0, T the first of page 1.
    std::vector<uint8_t> zero = page_image(h, inventory_page(h, 0));
    std::vector<uint8_t> one = page_image(h, page1);
    EXPECT_EQ(TIP_get_bits(zero.data() + kTipStatesOffset, T - 1), TS_COMMITTED);
    EXPECT_EQ(TIP_get_bits(one.data() + kTipStatesOffset, 0), TS_COMMITTED)
        << "a rollback that undid everything leaves it committed";
    EXPECT_EQ(TIP_get_bits(one.data() + kTipStatesOffset, 1), TS_ACTIVE);

    // Both pages are found again through RDB$PAGES.
    h.db()->inventory_pages = nullptr;
    EXPECT_EQ(TIP_page_number(h.context(), 1), page1);
}

TEST(TransactionInventoryPages, CopiesEveryStateOfARange) {
    TransactionHarness h;
    const int32_t T = h.per_page();
    TRN_commit(h.context(), h.start(), false);
    h.set_header(T - 1, 1, 1);
    TRN_commit(h.context(), h.start(), false);  // T: makes sequence 1
    // A pattern over both pages: state = number % 3 (active, limbo, dead),
    // and committed on every fifth.
    auto expected = [](int32_t n) { return n % 5 == 0 ? TS_COMMITTED : n % 3; };
    for (int32_t n = 1; n <= 30; ++n)
        TIP_set_state(h.context(), nullptr, n, expected(n));
    for (int32_t n = T - 30; n <= T + 20; ++n)
        TIP_set_state(h.context(), nullptr, n, expected(n));

    struct Range {
        int32_t first, last;
    };
    for (const Range& range : {Range{5, 8}, Range{5, 9}, Range{6, 6}, Range{7, 12}, Range{4, 4}, Range{T - 7, T + 4},
                               Range{T - 1, T}, Range{T + 1, T + 17}}) {
        SCOPED_TRACE(testing::Message() << range.first << ".." << range.last);
        std::vector<uint8_t> target(static_cast<size_t>((range.last - (range.first & ~3)) / 4 + 2), 0xee);
        TIP_copy_states(h.context(), target.data(), range.first, range.last);
        for (int32_t n = range.first; n <= range.last; ++n)
            EXPECT_EQ(TIP_get_bits(target.data(), n - (range.first & ~3)), expected(n)) << n;
        EXPECT_EQ(target.back(), 0xee) << "nothing written past the range";
    }
}

TEST(TransactionStateCache, LoadsDropsAndAnswersBeyondItsEnd) {
    TransactionHarness h;
    const int32_t T = h.per_page();
    TRN_commit(h.context(), h.start(), false);
    h.set_header(T - 1, 1, 1);
    TransactionRecord* on_one = h.start();  // T: sequence 1
    ASSERT_EQ(on_one->number, T);
    TIP_set_state(h.context(), nullptr, T - 2, TS_DEAD);

    EXPECT_EQ(TSC_get_state(h.context(), T - 2), TS_DEAD);
    TransactionInventory* control = TIP_control(h.db());
    ASSERT_NE(control->cache, nullptr);
    EXPECT_EQ(control->cache->base, 0);
    ASSERT_NE(control->cache->next, nullptr);
    EXPECT_EQ(control->cache->next->base, T);
    EXPECT_EQ(control->cache->next->next, nullptr);

    // A number newer than the cache reads active.
    EXPECT_EQ(TSC_get_state(h.context(), 3 * T + 5), TS_ACTIVE);
    // States set later reach the cache as well.
    TIP_set_state(h.context(), nullptr, 7, TS_LIMBO);
    EXPECT_EQ(TSC_get_state(h.context(), 7), TS_LIMBO);

    // The block holding the oldest transaction stays ...
    h.db()->oldest_interesting = T - 1;
    TIP_read_state(h.context(), T);
    ASSERT_NE(control->cache, nullptr);
    EXPECT_EQ(control->cache->base, 0);
    // ... and goes once its last transaction lies below the oldest.
    h.db()->oldest_interesting = T;
    TIP_read_state(h.context(), T);
    EXPECT_EQ(control->cache->base, T);
    EXPECT_EQ(TSC_get_state(h.context(), T - 2), TS_COMMITTED) << "below the cache reads committed";
    TRN_commit(h.context(), on_one, false);
}

TEST(TransactionStateCache, CurrentStateChecksTheLock) {
    TransactionHarness h;
    TransactionRecord* running = h.start({}, h.other_context());
    const int32_t running_number = running->number;
    TransactionRecord* gone = h.start({}, h.other_context());
    const int32_t gone_number = gone->number;
    h.vanish(gone, h.other_context());
    TIP_set_state(h.context(), nullptr, gone_number, TS_LIMBO);
    // The lock still held: active.  A free lock: the page's state.
    EXPECT_EQ(TSC_get_current_state(h.context(), running_number), TS_ACTIVE);
    EXPECT_EQ(TSC_get_current_state(h.context(), gone_number), TS_LIMBO);
    TRN_commit(h.other_context(), running, false);
    EXPECT_EQ(TSC_get_current_state(h.context(), running_number), TS_COMMITTED);
    EXPECT_EQ(h.status()[1], 0) << "a refused probe leaves no error behind";
}

TEST(TransactionStateCache, ReadOnlyDatabaseChangesOnlyTheCache) {
    TransactionHarness h;
    TransactionRecord* first = h.start();
    TRN_commit(h.context(), first, false);
    const int32_t page = inventory_page(h, 0);
    PCACHE_write_dirty(h.context(), kPcacheWriteCommit, 0);
    const std::vector<uint8_t> before = h.cache.harness.read_page(static_cast<uint32_t>(page));
    const std::vector<uint8_t> header_before = h.cache.harness.read_page(0);

    h.db()->flags |= DBB_read_only;
    TransactionRecord* reader = h.start();
    EXPECT_EQ(reader->number, 2);
    EXPECT_TRUE(reader->flags & TRF_READ_ONLY);
    EXPECT_TRUE(reader->flags & TRF_PRECOMMITTED);
    EXPECT_EQ(TRN_fetch_state(h.context(), 2), TS_PRECOMMITTED);
    // A state written while read-only lives in the cache alone.
    TIP_set_state(h.context(), nullptr, 1, TS_DEAD);
    EXPECT_EQ(TRN_fetch_state(h.context(), 1), TS_DEAD);
    EXPECT_EQ(page_image(h, page), before) << "the cached page is untouched too";
    TRN_commit(h.context(), reader, false);
    EXPECT_EQ(TRN_fetch_state(h.context(), 1), TS_DEAD);

    EXPECT_EQ(h.cache.cache()->dirty_root, nullptr);
    EXPECT_EQ(h.cache.harness.read_page(static_cast<uint32_t>(page)), before);
    EXPECT_EQ(h.cache.harness.read_page(0), header_before);
    h.db()->flags &= ~DBB_read_only;
}

TEST(TransactionPrecommitted, SwapFollowsItsRules) {
    TransactionHarness h;
    DatabaseRecord* db = h.db();
    EXPECT_FALSE(TRN_swap_precommitted(db, 7, 7)) << "absent";
    EXPECT_FALSE(TRN_swap_precommitted(db, 0, 0));
    EXPECT_FALSE(TRN_any_precommitted(db));
    EXPECT_TRUE(TRN_swap_precommitted(db, 0, 7)) << "added";
    EXPECT_TRUE(TRN_any_precommitted(db));
    EXPECT_TRUE(TRN_swap_precommitted(db, 0, 9));
    EXPECT_TRUE(TRN_swap_precommitted(db, 7, 7)) << "present";
    EXPECT_FALSE(TRN_swap_precommitted(db, 7, 0)) << "removed: the answer is new != 0";
    EXPECT_TRUE(TRN_any_precommitted(db)) << "9 still is";
    EXPECT_FALSE(TRN_swap_precommitted(db, 7, 7));
    EXPECT_TRUE(TRN_swap_precommitted(db, 0, 11)) << "into the free slot";
    EXPECT_EQ(TIP_control(db)->precommitted_count, 2u);
    EXPECT_TRUE(TRN_swap_precommitted(db, 9, 12)) << "replaced";
    EXPECT_FALSE(TRN_swap_precommitted(db, 9, 9));
    EXPECT_TRUE(TRN_swap_precommitted(db, 12, 12));
    // Every number taken out again: none is precommitted, and a new one
    // counts again.
    EXPECT_FALSE(TRN_swap_precommitted(db, 12, 0));
    EXPECT_TRUE(TRN_any_precommitted(db));
    EXPECT_FALSE(TRN_swap_precommitted(db, 11, 0));
    EXPECT_FALSE(TRN_any_precommitted(db));
    EXPECT_FALSE(TRN_swap_precommitted(db, 11, 0)) << "absent: nothing to count down";
    EXPECT_FALSE(TRN_any_precommitted(db));
    EXPECT_TRUE(TRN_swap_precommitted(db, 0, 14));
    EXPECT_TRUE(TRN_any_precommitted(db));
    EXPECT_TRUE(TRN_swap_precommitted(db, 0, 15)) << "a second one";
    EXPECT_FALSE(TRN_swap_precommitted(db, 14, 0));
    EXPECT_TRUE(TRN_any_precommitted(db));
}
