// pointer_page_test.cpp: the page lists in RDB$PAGES found again after a
// reopen, pointer page lookup by sequence (missing sequences, unlisted
// next-page links, pages of another relation), dropping a relation's pages,
// and generator values (persistence, wrapping, reads, read-only databases).

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "engine/storage/records/data_page.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/transactions/transaction.h"
#include "tests/engine/storage/records/data_page_fixture.h"

using namespace Kolvane;
using Kolvane::test::DataPageHarness;
using Kolvane::test::literal_bytes;

namespace {

// Stores records of 600 bytes (one per data page) until the relation has
// `pointer_pages` pointer pages; -> their numbers.
std::vector<int32_t> fill_pointer_pages(DataPageHarness& db, uint32_t pointer_pages) {
    std::vector<int32_t> numbers;
    // The loop dereferences the list at once, so the relation must already have pointer pages.
    // Each record is filled with its own index (modulo 256) because the size is read before the
    // push: the first holds 0, the second 1. A caller can therefore rebuild the last record from
    // numbers.size() - 1.
    while (db.relation()->pointer_pages->count < pointer_pages)
        numbers.push_back(db.store(literal_bytes(600, static_cast<uint8_t>(numbers.size()))).number);
    return numbers;
}

// Copies the numbers out of the relation block, so that a list taken before a reopen or a drop can
// still be compared once the block's own vector is gone. A null vector gives an empty list.
std::vector<int32_t> pointer_list(const RelationBlock* relation) {
    const PageNumberVector* vector = relation->pointer_pages;
    return vector ? std::vector<int32_t>(vector->pages, vector->pages + vector->count) : std::vector<int32_t>{};
}

}  // namespace

TEST(PointerPages, PageListsAreFoundInRdbPagesAfterReopen) {
    DataPageHarness db;
    const std::vector<int32_t> numbers = fill_pointer_pages(db, 2);
    const std::vector<int32_t> pointers = pointer_list(db.relation());
    const int32_t index_root = db.relation()->index_root;
    const int32_t generator = 3;
    // The true argument stores the value as given instead of adding it. Generator 3 falls on the
    // first generator page, so entry 0 of the page vector below is the page that holds it.
    DPG_generator_value(db.context(), generator, true, 42);
    const int32_t generator_page = DPG_page_vector_get(db.database()->generator_pages, 0);
    ASSERT_EQ(pointers.size(), 2u);
    ASSERT_NE(index_root, 0);
    // RDB$PAGES's own first pointer page is in the header page.
    const int32_t rdb_pages = DPG_page_vector_get(DPG_relation(db.context(), 0)->pointer_pages, 0);
    std::vector<uint8_t> header = db.page(0);
    EXPECT_EQ(reinterpret_cast<HeaderPage*>(header.data())->pages_pointer, static_cast<uint32_t>(rdb_pages));

    db.reopen();
    // The relation block has no page list right after the reopen, so the matches below depend on
    // what the scan loads, not on state left over in memory.
    EXPECT_EQ(db.relation()->pointer_pages, nullptr);
    DPG_scan_pages(db.context());
    EXPECT_EQ(pointer_list(db.relation()), pointers);
    EXPECT_EQ(db.relation()->index_root, index_root);
    EXPECT_EQ(DPG_page_vector_get(db.database()->generator_pages, 0), generator_page);
    // Adding 0 with the set argument false is how a generator is read.
    EXPECT_EQ(DPG_generator_value(db.context(), generator, false, 0), 42);
    EXPECT_EQ(db.walk(false), numbers);
    // The last record stored was filled with its index, numbers.size() - 1, so this also checks
    // that the number leads to the right record.
    EXPECT_EQ(db.read(numbers.back()), literal_bytes(600, static_cast<uint8_t>(numbers.size() - 1)));
}

TEST(PointerPages, ASequencePastTheLastIsNullAfterReloading) {
    DataPageHarness db;
    fill_pointer_pages(db, 3);
    db.reopen();
    PageWindow window;
    // Three pointer pages have sequences 0 to 2, so 5 does not exist. No scan was run after the
    // reopen: the lookup itself has to reload the list before it can answer null, and it raises no
    // error.
    EXPECT_EQ(DPG_get_pointer_page(db.context(), db.relation(), &window, 5, kPcacheLevelRead), nullptr);
    EXPECT_EQ(db.relation()->pointer_pages->count, 3u);  // reloaded from RDB$PAGES
    RelationPointerPage* last = DPG_get_pointer_page(db.context(), db.relation(), &window, 2, kPcacheLevelRead);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->sequence, 2u);
    EXPECT_TRUE(last->page.page_flags & kDpgLastPointer);
    PCACHE_release_page(db.context(), &window);
}

TEST(PointerPages, AnUnlistedNextPageIsEnteredInRdbPagesWhenLookedUp) {
    DataPageHarness db;
    const int32_t first = DPG_page_vector_get(db.relation()->pointer_pages, 0);
    // A second pointer page linked from the first but never listed.
    PageWindow window;
    // The new page stays held through the window until it is released. Its number is saved before
    // that, because the same window is used again for the lookup below.
    auto* second = reinterpret_cast<RelationPointerPage*>(DPG_allocate_page(db.context(), &window));
    second->page.page_type = PT_POINTER;
    second->page.page_flags = kDpgLastPointer;
    second->relation = DataPageHarness::relation_id;
    second->sequence = 1;
    const int32_t second_number = window.page_number;
    PCACHE_release_page(db.context(), &window);
    db.cache.change(first, [&](uint8_t* page) {
        auto* pointer = reinterpret_cast<RelationPointerPage*>(page);
        // The first page now has a successor, so its last-page flag goes when the link is set; the
        // second page carries the flag instead.
        pointer->page.page_flags = 0;
        pointer->next = second_number;
    });

    // The list in memory has an entry for sequence 0 alone, so sequence 1 can be reached just
    // through the first page's next link.
    RelationPointerPage* found = DPG_get_pointer_page(db.context(), db.relation(), &window, 1, kPcacheLevelRead);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(window.page_number, second_number);
    PCACHE_release_page(db.context(), &window);

    // Dropping the list in memory and scanning again checks that the lookup left a lasting entry
    // for the second page.
    db.reopen();
    DPG_scan_pages(db.context());
    EXPECT_EQ(pointer_list(db.relation()), (std::vector<int32_t>{first, second_number}));
}

TEST(PointerPages, APointerPageOfAnotherRelationOrSequenceIsCorruption) {
    DataPageHarness db;
    RelationBlock* other = DPG_relation(db.context(), 129);
    DPG_create_relation_pages(db.context(), other);
    // Point relation 128's sequence 0 at relation 129's pointer page.
    const int32_t mine = db.relation()->pointer_pages->pages[0];
    // Both pages have sequence 0, so the relation number is what gives the wrong page away here.
    db.relation()->pointer_pages->pages[0] = other->pointer_pages->pages[0];
    PageWindow window;
    EXPECT_EQ(db.error_of([&] { DPG_get_pointer_page(db.context(), db.relation(), &window, 0, kPcacheLevelRead); }),
              qel_db_corrupt);
    db.relation()->pointer_pages->pages[0] = mine;

    // A slot past the count that is not empty is not overwritten.
    const int32_t own = other->pointer_pages->pages[0];
    db.cache.change(own, [](uint8_t* page) {
        auto* pointer = reinterpret_cast<RelationPointerPage*>(page);
        // A count of 0 makes slot 0 the next one to fill, yet it holds 77. The store must notice
        // this before it writes.
        pointer->count = 0;
        pointer->slots()[0] = 77;
    });
    // The harness's store call takes no relation, so the access block for relation 129 is filled
    // by hand. It points into the image vector, which has to outlive the store.
    RecordAccess rpb;
    rpb.relation = other;
    std::vector<uint8_t> image = literal_bytes(10);
    rpb.address = image.data();
    rpb.length = static_cast<uint16_t>(image.size());
    EXPECT_EQ(db.error_of([&] { DPG_store(db.context(), &rpb, nullptr, kDpgStorePrimary); }), qel_db_corrupt);
    std::vector<uint8_t> after = db.page(own);
    EXPECT_EQ(db.pointer_slot(after, 0), 77);
}

TEST(PointerPages, DroppingARelationFreesItsPagesAndErasesItsRows) {
    DataPageHarness db;
    std::vector<int32_t> numbers = fill_pointer_pages(db, 2);
    // At 3000 bytes the record is larger than a page, so it is split: a head on a data page and
    // the rest in fragments. This gives the drop a fragment chain to follow.
    RecordAccess big = db.store(literal_bytes(3000, 7));
    std::vector<uint8_t> head = db.page(big.page);
    // The line entry gives the offset of the record's head within the page, and the head names the
    // page of the next fragment. It has to be read now, while the page still exists.
    const int32_t fragment =
        reinterpret_cast<const StoredContinuedHeader*>(head.data() + reinterpret_cast<RecordPage*>(head.data())
                                                                          ->lines()[big.line]
                                                                          .offset)
            ->fragment_page;
    const std::vector<int32_t> pointers = pointer_list(db.relation());
    const int32_t index_root = db.relation()->index_root;
    const int32_t data_pages = DPG_count_data_pages(db.context(), db.relation());
    // One page per 600-byte record; the big record's head may share one.
    EXPECT_GE(data_pages, static_cast<int32_t>(numbers.size()));
    // The upper bound leaves room for the big record's head but not for its fragments: fragment
    // pages are not counted as data pages.
    EXPECT_LE(data_pages, static_cast<int32_t>(numbers.size()) + 1);
    // Another relation's pages and rows stay.
    RelationBlock* kept = DPG_relation(db.context(), 130);
    DPG_create_relation_pages(db.context(), kept);
    const std::vector<int32_t> kept_pointers = pointer_list(kept);

    DPG_delete_relation_pages(db.context(), db.relation());
    EXPECT_EQ(db.relation()->pointer_pages, nullptr);
    EXPECT_EQ(db.relation()->index_root, 0);
    for (int32_t page : pointers)
        EXPECT_TRUE(db.is_free(page)) << page;
    EXPECT_TRUE(db.is_free(index_root));
    EXPECT_TRUE(db.is_free(big.page));
    // No pointer page slot counts this page, so it is freed just if the drop follows the big
    // record from its head.
    EXPECT_TRUE(db.is_free(fragment));

    db.reopen();
    DPG_scan_pages(db.context());
    EXPECT_EQ(db.relation()->pointer_pages, nullptr);
    EXPECT_EQ(db.relation()->index_root, 0);
    EXPECT_EQ(pointer_list(DPG_relation(db.context(), 130)), kept_pointers);
    EXPECT_EQ(DPG_count_data_pages(db.context(), db.relation()), 0);
}

TEST(Generators, ValuesPersistAndWrapAtTheirWidth) {
    struct Case {
        uint16_t ods;
        int64_t start;
        int64_t wrapped;
    };
    for (const Case& c : {Case{10, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()},
                          Case{9, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}}) {
        SCOPED_TRACE(c.ods);
        DataPageHarness db;
        db.database()->ods_major = c.ods;
        // The number of generators per page depends on the ODS version, so the constants are
        // computed again after the version is changed.
        PGSP_compute_constants(db.database());
        const int32_t per_page = db.database()->page_space->generators_per_page;
        // With 1024-byte pages, 992 / 8 gives 124 values of 64 bits under ODS 10, and 992 / 4
        // gives 248 values of 32 bits under ODS 9.
        EXPECT_EQ(per_page, c.ods == 10 ? (1024 - 32) / 8 : (1024 - 32) / 4);
        EXPECT_EQ(DPG_generator_value(db.context(), 1, true, c.start), c.start);
        EXPECT_EQ(DPG_generator_value(db.context(), 1, false, 1), c.wrapped);
        // Going down from the minimum wraps back over the edge: at 32 bits, -2147483648 - 2 gives
        // 2147483646, the maximum less 1.
        EXPECT_EQ(DPG_generator_value(db.context(), 1, false, -2), c.wrapped == INT64_MIN ? INT64_MAX - 1
                                                                                         : INT32_MAX - 1);
        // A generator on the second page, and one beside the first.
        EXPECT_EQ(DPG_generator_value(db.context(), per_page + 2, false, 7), 7);
        EXPECT_EQ(DPG_generator_value(db.context(), 2, false, -5), -5);
        db.reopen();
        db.database()->ods_major = c.ods;
        EXPECT_EQ(DPG_generator_value(db.context(), 1, false, 0), c.wrapped == INT64_MIN ? INT64_MAX - 1
                                                                                        : INT32_MAX - 1);
        EXPECT_EQ(DPG_generator_value(db.context(), per_page + 2, false, 0), 7);
        EXPECT_EQ(DPG_generator_value(db.context(), 2, false, 0), -5);
        // Generator 3 was never changed; its place on an existing page reads as 0.
        EXPECT_EQ(DPG_generator_value(db.context(), 3, false, 0), 0);
        // Generators 1, 2 and 3 share the first page and per_page + 2 lies on the second, so two
        // pages are listed.
        EXPECT_EQ(db.database()->generator_pages->count, 2u);
    }
}

TEST(Generators, AReadMarksNothingAndAChangeFlagsTheTransaction) {
    DataPageHarness db;
    DPG_generator_value(db.context(), 0, true, 10);
    db.reopen();
    TransactionRecord transaction;
    db.context()->transaction = &transaction;
    // Taken after the reopen, so the marks made by setting the value to 10 do not count.
    const uint32_t marks = db.database()->page_marks;
    EXPECT_EQ(DPG_generator_value(db.context(), 0, false, 0), 10);
    EXPECT_EQ(db.database()->page_marks, marks);
    EXPECT_FALSE(transaction.flags & TRF_WRITTEN);
    EXPECT_EQ(DPG_generator_value(db.context(), 0, false, 5), 15);
    EXPECT_GT(db.database()->page_marks, marks);
    EXPECT_TRUE(transaction.flags & TRF_WRITTEN);
    // The transaction is a local declared after the harness and is destroyed first, so the context
    // must not keep pointing at it.
    db.context()->transaction = nullptr;
}

TEST(Generators, AReadOnlyDatabaseRefusesChangesButReads) {
    DataPageHarness db;
    DPG_generator_value(db.context(), 0, true, 10);
    db.database()->flags |= DBB_read_only;
    EXPECT_EQ(db.error_of([&] { DPG_generator_value(db.context(), 0, true, 11); }), qel_read_only_database);
    EXPECT_EQ(db.error_of([&] { DPG_generator_value(db.context(), 0, false, 1); }), qel_read_only_database);
    EXPECT_EQ(DPG_generator_value(db.context(), 0, false, 0), 10);
    // At 124 or 248 values per page, generator 5000 lies far beyond the first page. The read
    // answers 0 and the page list stays at one entry.
    EXPECT_EQ(DPG_generator_value(db.context(), 5000, false, 0), 0);  // no page yet: nothing allocated
    EXPECT_EQ(db.database()->generator_pages->count, 1u);
    // Writing is allowed again, so the error below comes from the negative number and not from the
    // read-only check. Even a read refuses -1.
    db.database()->flags &= ~DBB_read_only;
    EXPECT_EQ(db.error_of([&] { DPG_generator_value(db.context(), -1, false, 0); }), qel_gennotdef);
}

// Links read from disk: a page of the RDB$PAGES chain naming itself or an
// earlier page used to make the reload loop with the page list growing
// without bound; a generator page listed for another sequence gave that
// sequence's values.
TEST(PointerPages, RdbPagesChainThatComesBackAndAMislistedGeneratorPageAreCorruption) {
    DataPageHarness db;
    DPG_generator_value(db.context(), 3, true, 42);
    const int32_t generator_page = DPG_page_vector_get(db.database()->generator_pages, 0);
    const int32_t pages_first = DPG_page_vector_get(DPG_relation(db.context(), 0)->pointer_pages, 0);
    for (const bool itself : {true, false}) {
        SCOPED_TRACE(itself ? "naming itself" : "naming page 0 of the chain from page 1");
        PageWindow window;
        auto* second = reinterpret_cast<RelationPointerPage*>(DPG_allocate_page(db.context(), &window));
        second->page.page_type = PT_POINTER;
        second->sequence = 1;
        second->next = pages_first;  // back to the chain's first page
        const int32_t second_number = window.page_number;
        PCACHE_release_page(db.context(), &window);
        // For the two-page loop this closes the circle: the first page leads to the second, whose
        // next link already leads back. In the other round the first page stays unlinked for now.
        db.cache.change(pages_first, [&](uint8_t* page) {
            reinterpret_cast<RelationPointerPage*>(page)->next = itself ? 0 : second_number;
        });
        if (itself) {
            // The page cache refuses a pointer page naming itself when it is
            // read, so the loop of one page is made on a page already held.
            db.cache.change(second_number, [&](uint8_t* page) {
                reinterpret_cast<RelationPointerPage*>(page)->next = second_number;
            });
            // Linked last, once the second page names itself, so the chain runs from the first
            // page to the second and then stays there.
            db.cache.change(pages_first, [&](uint8_t* page) {
                reinterpret_cast<RelationPointerPage*>(page)->next = second_number;
            });
        }
        EXPECT_EQ(db.error_of([&] { DPG_scan_pages(db.context()); }), qel_db_corrupt);
        // Puts the chain back to its single page, in memory here and on the page below, so that
        // the next round and the generator checks start from a sound list.
        DPG_relation(db.context(), 0)->pointer_pages->count = 1;
        db.cache.change(pages_first, [&](uint8_t* page) { reinterpret_cast<RelationPointerPage*>(page)->next = 0; });
    }

    // The page is listed for sequence 0 but now says 4, so reading generator 3 must fail instead
    // of returning 42. With the sequence put back, the same value is read again.
    db.cache.change(generator_page, [](uint8_t* page) { reinterpret_cast<GeneratorValuesPage*>(page)->sequence = 4; });
    EXPECT_EQ(db.error_of([&] { DPG_generator_value(db.context(), 3, false, 0); }), qel_db_corrupt);
    db.cache.change(generator_page, [](uint8_t* page) { reinterpret_cast<GeneratorValuesPage*>(page)->sequence = 0; });
    EXPECT_EQ(DPG_generator_value(db.context(), 3, false, 0), 42);
}
