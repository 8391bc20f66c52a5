// data_page_test.cpp: record versions on data pages: sizes and the big
// record boundary, fragments, update in place and splitting, versions on
// the same page, deletion freeing pages and pointer slots, line reuse,
// walks in both directions (going on along a page still held), the room a
// store keeps for the next one, stores going to the page the last one
// found, compaction and blob records.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/records/data_page_internal.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/engine/storage/records/data_page_fixture.h"

using namespace Kolvane;
using Kolvane::test::DataPageHarness;
using Kolvane::test::literal_bytes;
using Kolvane::test::mixed_bytes;

namespace {

const RecordPage* as_data(const std::vector<uint8_t>& image) { return reinterpret_cast<const RecordPage*>(image.data()); }

const StoredContinuedHeader* header_at(const std::vector<uint8_t>& image, uint16_t line) {
    return reinterpret_cast<const StoredContinuedHeader*>(image.data() + as_data(image)->lines()[line].offset);
}

}  // namespace

TEST(DataPage, ASmallRecordTakesHeaderPlusNineBytesRoundedToFour) {
    DataPageHarness db;
    const std::vector<uint8_t> image{'a', 'b'};  // compresses to 3 bytes
    ASSERT_EQ(Kolvane::test::compressed_length(image), 3u);
    RecordAccess rpb = db.store(image);
    std::vector<uint8_t> page = db.page(rpb.page);
    EXPECT_EQ(as_data(page)->page.page_type, PT_DATA);
    EXPECT_EQ(as_data(page)->relation, DataPageHarness::relation_id);
    ASSERT_EQ(as_data(page)->count, 1);
    EXPECT_EQ(as_data(page)->lines()[0].length, 22);
    EXPECT_EQ(as_data(page)->lines()[0].offset, 1024 - 24);
    const StoredContinuedHeader* header = header_at(page, 0);
    EXPECT_EQ(header->transaction, 5);
    EXPECT_EQ(header->format, 1);
    EXPECT_EQ(header->flags, 0);
    EXPECT_EQ(db.read(rpb.number), image);
}

TEST(DataPage, RecordsUpToPageSizeLess41CompressedBytesAreStoredWholeLongerOnesAreBig) {
    struct Case {
        size_t bytes;
        size_t compressed;
        bool big;
    };
    for (const Case& c : {Case{975, 983, false}, Case{976, 984, true}}) {
        SCOPED_TRACE(c.bytes);
        DataPageHarness db;
        const std::vector<uint8_t> image = literal_bytes(c.bytes);
        ASSERT_EQ(Kolvane::test::compressed_length(image), c.compressed);
        RecordAccess rpb = db.store(image);
        std::vector<uint8_t> page = db.page(rpb.page);
        const StoredContinuedHeader* header = header_at(page, rpb.line);
        EXPECT_EQ(bool(header->flags & RECF_CONTINUED), c.big);
        EXPECT_EQ(bool(header->flags & RECF_BIG), c.big);
        EXPECT_EQ(bool(as_data(page)->page.page_flags & kDpgPageLarge), c.big);
        std::vector<uint8_t> pointer = db.page(DPG_page_vector_get(db.relation()->pointer_pages, 0));
        EXPECT_EQ(bool(db.slot_bits(pointer, 0) & kDpgSlotLarge), c.big);
        if (c.big) {
            std::vector<uint8_t> fragment = db.page(header->fragment_page);
            EXPECT_EQ(as_data(fragment)->page.page_flags, kDpgFragmentPage | kDpgPageFull);
            EXPECT_EQ(as_data(fragment)->count, 1);
            EXPECT_EQ(as_data(fragment)->lines()[0].offset, 28);
            EXPECT_EQ(as_data(fragment)->lines()[0].length, 1024 - 28);
            EXPECT_EQ(header_at(fragment, 0)->flags, RECF_FRAGMENT);
        } else {
            EXPECT_EQ(as_data(page)->lines()[rpb.line].length, 13 + 983);
        }
        EXPECT_EQ(db.read(rpb.number), image);
    }
}

TEST(DataPage, LargeRecordsSplitIntoChainedFragmentsReadBackAndFreeTheirPages) {
    for (const std::vector<uint8_t>& image : {literal_bytes(9000), mixed_bytes(20000)}) {
        DataPageHarness db;
        RecordAccess rpb = db.store(image);
        EXPECT_EQ(db.read(rpb.number), image);
        // Follow the chain: every fragment page but the last is continued.
        std::vector<int32_t> fragments;
        std::vector<uint8_t> page = db.page(rpb.page);
        int32_t next = header_at(page, rpb.line)->fragment_page;
        while (next) {
            fragments.push_back(next);
            std::vector<uint8_t> fragment = db.page(next);
            ASSERT_EQ(as_data(fragment)->page.page_flags, kDpgFragmentPage | kDpgPageFull);
            const StoredContinuedHeader* header = header_at(fragment, 0);
            next = (header->flags & RECF_CONTINUED) ? header->fragment_page : 0;
        }
        EXPECT_GE(fragments.size(), image.size() > 10000 ? 2u : 8u);
        for (int32_t fragment : fragments)
            EXPECT_FALSE(db.is_free(fragment));
        db.erase(rpb.number);
        for (int32_t fragment : fragments)
            EXPECT_TRUE(db.is_free(fragment)) << fragment;
        EXPECT_TRUE(db.is_free(rpb.page));
        EXPECT_FALSE(db.read(rpb.number));
    }
}

// A fragment page emptied is recorded free only after the page that
// pointed at it is on disk: reused at once, it would otherwise be written
// with other data while the record on disk still points at it.
namespace {

std::vector<uint32_t> pages_written;

bool note_write(DatabaseRecord*, uint32_t page_number) {
    pages_written.push_back(page_number);
    return true;
}

}  // namespace

TEST(DataPage, AFreedFragmentPageIsRecordedFreeOnlyAfterThePageThatPointedAtIt) {
    DataPageHarness db;
    const RecordAccess small = db.store(literal_bytes(40));
    const RecordAccess big = db.store(Kolvane::test::mixed_bytes(3000));
    ASSERT_EQ(small.page, big.page);  // the head page stays in use
    PCACHE_write_dirty(db.context(), kPcacheWriteAllNotOnDisk, 0);

    // As the record layer deletes a version: the head line, then its
    // fragment, ordered after the head's page.
    RecordAccess head;
    head.relation = db.relation();
    head.number = big.number;
    ASSERT_TRUE(DPG_get_record(db.context(), &head, kPcacheLevelWrite));
    ASSERT_TRUE(head.flags & RECF_CONTINUED);
    RecordAccess fragment;
    fragment.relation = db.relation();
    fragment.page = head.fragment_page;
    fragment.line = head.fragment_line;
    DPG_delete_record(db.context(), &head, 0);
    ASSERT_TRUE(DPG_fetch_record_at(db.context(), &fragment, kPcacheLevelWrite));
    const int32_t fragment_page = fragment.page;
    DPG_delete_record(db.context(), &fragment, big.page);
    ASSERT_TRUE(db.is_free(fragment_page));

    pages_written.clear();
    PCACHE_set_write_hook(note_write);
    PCACHE_write_dirty(db.context(), kPcacheWriteAllNotOnDisk, 0);
    PCACHE_set_write_hook(nullptr);
    const auto at = [](uint32_t page) {
        return std::find(pages_written.begin(), pages_written.end(), page) - pages_written.begin();
    };
    ASSERT_LT(at(static_cast<uint32_t>(big.page)), static_cast<std::ptrdiff_t>(pages_written.size()));
    ASSERT_LT(at(1), static_cast<std::ptrdiff_t>(pages_written.size()));
    EXPECT_LT(at(static_cast<uint32_t>(big.page)), at(1));
}

// A version split by an in-place replacement is left halfway while its
// fragment is stored: marked stale under the changer (another transaction's
// version) or a deleted placeholder (the changer's own).  The page may
// reach the disk in that state (here: a cycle of write order makes the
// cache write it), and must then lead to the record as it was: after a
// change through the copy of the old version the changer stored, after a
// backout through the back version being restored; the system
// transaction's change, which has no back version, leaves the line as it
// was until the head is written.
namespace {

std::vector<std::vector<uint8_t>> head_images;
int32_t head_page = 0;

bool copy_head_writes(DatabaseRecord* database, uint32_t page_number) {
    if (static_cast<int32_t>(page_number) == head_page) {
        const uint8_t* page = PCACHE_find_buffer(database->page_cache, head_page)->page;
        head_images.emplace_back(page, page + database->page_size);
    }
    return true;
}

}  // namespace

TEST(DataPage, ASplitVersionWrittenHalfwayLeadsToTheRecordAsItWas) {
    // The differences bit of the halfway header says what the version it
    // names is: a version whose own back version was differences, replaced
    // by a change that stored a whole copy, must not keep the bit, or the
    // copy is read as differences after a crash (bugcheck 179).
    struct Case {
        const char* name;
        int32_t writer;       // of the version being split
        int32_t changer;      // the replacing transaction
        int kind;
        uint16_t old_flags;   // the version being split
        uint16_t new_flags;   // the replacement (for a change: its back version's kind)
    };
    const Case cases[] = {
        {"change of another's version", 1, 7, kDpgReplaceChange, 0, 0},
        {"change of another's version over differences", 1, 7, kDpgReplaceChange, RECF_DIFFERENCES, 0},
        {"change naming differences", 1, 7, kDpgReplaceChange, RECF_DIFFERENCES, RECF_DIFFERENCES},
        {"change of the changer's own version over differences", 7, 7, kDpgReplaceChange, RECF_DIFFERENCES, 0},
        {"backout by the restored version's writer", 1, 7, kDpgReplaceBackout, RECF_DIFFERENCES, 0},
        {"the system transaction's change of another's version", 1, 0, kDpgReplaceChange, RECF_DIFFERENCES, 0},
        {"the system transaction's change of its own version", 0, 0, kDpgReplaceChange, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataPageHarness db;
        const RecordAccess record = db.store(literal_bytes(40), kDpgStorePrimary, c.writer, c.old_flags);
        const RecordAccess copy = db.store(literal_bytes(40), kDpgStoreOther, 1);
        // Fill the record's page, then put one record on a page of its own.
        RecordAccess other = record;
        while (other.page == record.page)
            other = db.store(literal_bytes(40, 3), kDpgStorePrimary, 1);
        PCACHE_write_dirty(db.context(), kPcacheWriteAllNotOnDisk, 0);
        // Both pages dirty, the other one to be written after the record's.
        for (const int32_t page : {record.page, other.page}) {
            PageWindow window;
            window.page_number = page;
            PCACHE_fetch_page(db.context(), &window, kPcacheLevelWrite, PT_DATA);
            if (page == other.page)
                PCACHE_write_after(db.context(), &window, record.page);
            PCACHE_mark_page(db.context(), &window);
            PCACHE_release_page(db.context(), &window);
        }

        head_page = record.page;
        head_images.clear();
        PCACHE_set_write_hook(copy_head_writes);
        const std::vector<uint8_t> image = Kolvane::test::mixed_bytes(600);
        RecordAccess rpb;
        rpb.relation = db.relation();
        rpb.number = record.number;
        ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelWrite));
        rpb.address = const_cast<uint8_t*>(image.data());
        rpb.length = static_cast<uint16_t>(image.size());
        const uint16_t old_length = reinterpret_cast<RecordPage*>(rpb.window.page)->lines()[rpb.line].length;
        rpb.transaction = c.changer;
        rpb.flags = c.new_flags;
        rpb.back_page = copy.page;
        rpb.back_line = copy.line;
        DPG_update_in_place(db.context(), &rpb, nullptr, c.changer, c.kind);
        PCACHE_set_write_hook(nullptr);
        EXPECT_EQ(db.read(record.number), image);

        const bool change = c.kind == kDpgReplaceChange;
        const bool system = c.changer == 0;
        const uint16_t halfway_mark = c.writer == c.changer ? RECF_DELETED : RECF_STALE;
        int halfway = 0;
        for (const std::vector<uint8_t>& page : head_images) {
            const StoredContinuedHeader* header = header_at(page, record.line);
            if (header->flags & RECF_CONTINUED)
                continue;
            if (system) {
                // Every image before the head is the version as it was.
                ++halfway;
                EXPECT_EQ(header->transaction, c.writer);
                EXPECT_EQ(header->flags, c.old_flags);
                EXPECT_EQ(header->back_page, 0);
                EXPECT_EQ(as_data(page)->lines()[record.line].length, old_length);
                continue;
            }
            if (!(header->flags & halfway_mark) || header->transaction != c.changer)
                continue;
            ++halfway;
            EXPECT_EQ(header->back_page, change ? copy.page : 0);
            EXPECT_EQ(header->back_line, change ? copy.line : 0);
            EXPECT_EQ(header->flags & RECF_DIFFERENCES, (change ? c.new_flags : c.old_flags) & RECF_DIFFERENCES);
        }
        EXPECT_GT(halfway, 0) << "the record's page was not written halfway ";
    }
}

TEST(DataPage, ABigRecordUpdatedInPlaceReadsBackAndItsNewFragmentsAreFreed) {
    DataPageHarness db;
    const std::vector<uint8_t> first = Kolvane::test::mixed_bytes(5000), second = literal_bytes(4000, 9);
    RecordAccess stored = db.store(first);
    RecordAccess rpb;
    rpb.relation = db.relation();
    rpb.number = stored.number;
    ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelWrite));
    // The old version's pages go first, as the record-version layer does.
    const RecordPageLine entry = reinterpret_cast<RecordPage*>(rpb.window.page)->lines()[rpb.line];
    DPG_delete_big_record_pages(db.context(), rpb.window.page + entry.offset, entry.length);
    rpb.address = const_cast<uint8_t*>(second.data());
    rpb.length = static_cast<uint16_t>(second.size());
    rpb.transaction = 5;
    DPG_update_in_place(db.context(), &rpb, nullptr, 5);
    EXPECT_EQ(db.read(stored.number), second);
    EXPECT_EQ(db.walk(false), std::vector<int32_t>{stored.number});  // fragments are not walked

    // The new tail is a fragment version whose own tail is on fragment pages.
    std::vector<int32_t> owned;
    ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelRead));
    while (rpb.flags & RECF_CONTINUED) {
        DPG_fetch_fragment(db.context(), &rpb, kPcacheLevelRead);
        if (reinterpret_cast<RecordPage*>(rpb.window.page)->page.page_flags & kDpgFragmentPage)
            owned.push_back(rpb.page);
    }
    PCACHE_release_page(db.context(), &rpb.window);
    ASSERT_GE(owned.size(), 3u);
    db.erase(stored.number);
    for (int32_t page : owned)
        EXPECT_TRUE(db.is_free(page)) << page;
}

TEST(DataPage, DeletingTheLastRecordFreesThePageAndItsPointerSlot) {
    DataPageHarness db;
    RecordAccess first = db.store(literal_bytes(100));
    RecordAccess second = db.store(literal_bytes(100, 3));
    ASSERT_EQ(first.page, second.page);
    EXPECT_EQ(DPG_count_data_pages(db.context(), db.relation()), 1);
    const int32_t pointer_number = DPG_page_vector_get(db.relation()->pointer_pages, 0);

    db.erase(first.number);
    EXPECT_FALSE(db.is_free(first.page));
    EXPECT_EQ(db.read(second.number), literal_bytes(100, 3));
    db.erase(second.number);

    EXPECT_TRUE(db.is_free(first.page));
    std::vector<uint8_t> pointer = db.page(pointer_number);
    EXPECT_EQ(db.pointer_slot(pointer, 0), 0);
    EXPECT_EQ(db.pointer_header(pointer).count, 0);
    EXPECT_EQ(DPG_count_data_pages(db.context(), db.relation()), 0);
    EXPECT_TRUE(db.walk(false).empty());
    // The next record gets a page again.
    RecordAccess third = db.store(literal_bytes(10));
    EXPECT_EQ(db.read(third.number), literal_bytes(10));
    EXPECT_EQ(DPG_count_data_pages(db.context(), db.relation()), 1);
}

TEST(DataPage, EmptyLinesAreReusedExceptLineZero) {
    DataPageHarness db;
    std::vector<RecordAccess> stored;
    for (uint8_t i = 0; i < 3; ++i)
        stored.push_back(db.store(literal_bytes(20, i)));
    ASSERT_EQ(stored[2].line, 2);
    db.erase(stored[0].number);
    db.erase(stored[1].number);
    RecordAccess reused = db.store(literal_bytes(20, 9));
    EXPECT_EQ(reused.page, stored[0].page);
    EXPECT_EQ(reused.line, 1);
    RecordAccess fresh = db.store(literal_bytes(20, 10));
    EXPECT_EQ(fresh.line, 3);
    // Trailing empty lines are dropped.
    db.erase(fresh.number);
    EXPECT_EQ(as_data(db.page(fresh.page))->count, 3);
}

TEST(DataPage, WalksVisitEveryRecordOnceBothWaysAcrossThreePointerPages) {
    DataPageHarness db;
    const uint16_t per_pointer = db.database()->pages_per_pointer_page;
    // One record per page (a second never fits beside it): pointer page 0
    // takes D - 1 pages, page 1 D more, page 2 the rest.
    const int pages = per_pointer - 1 + per_pointer + 5;
    std::vector<int32_t> numbers;
    for (int i = 0; i < pages; ++i)
        numbers.push_back(db.store(literal_bytes(600, static_cast<uint8_t>(i))).number);
    ASSERT_EQ(db.relation()->pointer_pages->count, 3u);
    for (uint32_t sequence = 0; sequence < 3; ++sequence) {
        std::vector<uint8_t> pointer = db.page(DPG_page_vector_get(db.relation()->pointer_pages, sequence));
        const RelationPointerPage header = db.pointer_header(pointer);
        EXPECT_EQ(header.sequence, sequence);
        EXPECT_EQ(header.count, sequence == 0 ? per_pointer - 1 : sequence == 1 ? per_pointer : 5);
        EXPECT_EQ(bool(header.page.page_flags & kDpgLastPointer), sequence == 2);
        EXPECT_EQ(header.next, sequence == 2 ? 0 : DPG_page_vector_get(db.relation()->pointer_pages, sequence + 1));
        EXPECT_TRUE(db.slot_bits(pointer, 0) & kDpgSlotFull);
    }
    EXPECT_EQ(DPG_count_data_pages(db.context(), db.relation()), pages);
    // A few holes: the first record, one at the end of pointer page 0 and
    // the start of pointer page 1, and a record beside a kept one.
    RecordAccess small = db.store(literal_bytes(10));
    numbers.push_back(small.number);
    for (int index : {0, per_pointer - 2, per_pointer - 1, per_pointer + 3}) {
        db.erase(numbers[index]);
        numbers[index] = -1;
    }
    numbers.erase(std::remove(numbers.begin(), numbers.end(), -1), numbers.end());
    std::sort(numbers.begin(), numbers.end());

    EXPECT_EQ(db.walk(false), numbers);
    std::vector<int32_t> backward = db.walk(true);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, numbers);
    // Records on pointer page 2 are numbered past the first two.
    const int32_t per_pointer_records = static_cast<int32_t>(per_pointer) * db.database()->records_per_page;
    EXPECT_GE(numbers.back(), 2 * per_pointer_records);
}

TEST(DataPage, AWalkOnOnePageStopsAtItsEnd) {
    DataPageHarness db;
    RecordAccess a = db.store(literal_bytes(10, 1));
    RecordAccess b = db.store(literal_bytes(10, 2));
    RecordAccess c = db.store(literal_bytes(900, 3));  // another page
    ASSERT_EQ(a.page, b.page);
    ASSERT_NE(c.page, a.page);
    RecordAccess rpb;
    rpb.relation = db.relation();
    std::vector<int32_t> seen;
    while (DPG_next_record(db.context(), &rpb, kPcacheLevelRead, false, true)) {
        seen.push_back(rpb.number);
        PCACHE_release_page(db.context(), &rpb.window);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{a.number, b.number}));
}

// A walk repositioned by its caller (the number set between steps) goes on
// from the new number, never from the page it found its last record on,
// whether the number lies before that page, after it, or further back.
TEST(DataPage, AWalkMovedByItsCallerGoesOnFromTheNewNumber) {
    DataPageHarness db;
    std::vector<int32_t> numbers;  // two records on each of four pages
    for (uint8_t i = 0; i < 8; ++i)
        numbers.push_back(db.store(literal_bytes(420, i)).number);
    const int32_t per_page = db.database()->records_per_page;
    for (size_t i = 0; i < numbers.size(); i += 2) {
        ASSERT_EQ(numbers[i] / per_page, numbers[i + 1] / per_page);
        if (i) {
            ASSERT_NE(numbers[i] / per_page, numbers[i - 1] / per_page);
        }
    }
    struct Case {
        size_t from;     // the record the walk found last
        int32_t set_to;  // the number the caller sets next
        bool backward;
        int32_t want;    // the record the next step finds (-1: none)
    };
    const Case cases[] = {
        {4, numbers[1], false, numbers[2]},     // back to an earlier page
        {2, numbers[6] - 1, false, numbers[6]}, // on to a later page
        {0, numbers[3], false, numbers[4]},     // the first record of the next page
        {2, numbers[0], false, numbers[1]},     // on the page before
        {5, numbers[7], true, numbers[6]},      // backward from a later page
        {6, numbers[2], true, numbers[1]},      // backward across two pages
        {1, numbers[7], false, -1},             // past the last record
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "from " << test.from << " to " << test.set_to);
        RecordAccess rpb;
        rpb.relation = db.relation();
        rpb.number = numbers[test.from] - 1;
        ASSERT_TRUE(DPG_next_record(db.context(), &rpb, kPcacheLevelRead, false, false));
        ASSERT_EQ(rpb.number, numbers[test.from]);
        PCACHE_release_page(db.context(), &rpb.window);
        rpb.number = test.set_to;
        const bool found = DPG_next_record(db.context(), &rpb, kPcacheLevelRead, test.backward, false);
        EXPECT_EQ(found ? rpb.number : -1, test.want);
        if (found)
            PCACHE_release_page(db.context(), &rpb.window);
    }
}

// Records fetched by number one after the other through one access, as an
// index's candidates are: each fetch finds what a fresh access finds, while
// the page of the fetch before changes, empties and is taken again.
TEST(DataPage, FetchesByNumberThroughOneAccessFindWhatAFreshAccessFinds) {
    DataPageHarness db;
    std::vector<int32_t> n;  // 0 .. 2 on one page, 3 and 4 on pages of their own
    for (uint8_t i = 0; i < 3; ++i)
        n.push_back(db.store(literal_bytes(40, i)).number);
    for (uint8_t i = 3; i < 5; ++i)
        n.push_back(db.store(literal_bytes(900, i)).number);
    const int32_t per_page = db.database()->records_per_page;
    ASSERT_EQ(n[0] / per_page, n[2] / per_page);
    ASSERT_NE(n[3] / per_page, n[0] / per_page);
    RecordAccess kept;
    kept.relation = db.relation();
    const auto fetch = [&](int32_t number, const char* what) {
        SCOPED_TRACE(what);
        kept.number = number;
        const bool found = DPG_get_record(db.context(), &kept, kPcacheLevelRead);
        std::optional<std::vector<uint8_t>> image;
        if (found)
            image = db.join(kept);
        EXPECT_EQ(image, db.read(number)) << "record " << number;
        EXPECT_FALSE(kept.window.buffer) << "nothing stays held";
    };
    struct Step {
        const char* what;
        std::function<void()> change;  // before the fetch, or null
        int32_t number;
    };
    const Step steps[] = {
        {"first fetch", nullptr, n[0]},
        {"the next on its page", nullptr, n[1]},
        {"the same again", nullptr, n[1]},
        {"another page", nullptr, n[3]},
        {"back to the first page", nullptr, n[2]},
        {"an unused line of the page", nullptr, n[2] + 5},
        {"a record erased on the page since", [&] { db.erase(n[1]); }, n[1]},
        {"a record stored on the page since", [&] { n.push_back(db.store(literal_bytes(30, 7)).number); }, n[0]},
        {"that new record", nullptr, n[5]},
        {"a page emptied since",
         [&] {
             for (const size_t i : {0, 2, 5})
                 db.erase(n[i]);
         },
         n[2]},
        {"a record that took the emptied page's place",
         [&] { n.push_back(db.store(literal_bytes(50, 8)).number); }, n[6]},
        {"a record of the emptied page again", nullptr, n[0]},
        {"a negative number", nullptr, -1},
    };
    for (const Step& step : steps) {
        if (step.change)
            step.change();
        fetch(step.number, step.what);
    }
}

TEST(DataPage, UpdateInPlaceReplacesFitsOrSplitsTheVersion) {
    for (const int32_t writer : {5, 7}) {  // the same transaction, another one
        SCOPED_TRACE(writer);
        DataPageHarness db;
        RecordAccess target = db.store(literal_bytes(40, 1));
        RecordAccess filler = db.store(literal_bytes(700, 2));
        ASSERT_EQ(filler.page, target.page);

        // A new image that fits where the old one was.
        RecordAccess rpb;
        rpb.relation = db.relation();
        rpb.number = target.number;
        ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelWrite));
        std::vector<uint8_t> same_size = literal_bytes(40, 9);
        rpb.address = same_size.data();
        rpb.length = static_cast<uint16_t>(same_size.size());
        rpb.transaction = 5;
        rpb.back_page = 70;
        rpb.back_line = 1;
        DPG_update_in_place(db.context(), &rpb, nullptr, writer);
        EXPECT_EQ(db.read(target.number), same_size);
        EXPECT_EQ(header_at(db.page(target.page), target.line)->back_page, 70);

        // One that no longer fits on the page: the head stays, the rest
        // moves.  The head takes the new back pointer even when the stored
        // version is the writer's own (a backout reinstating a version from
        // another page, or a differences back version stored again whole).
        ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelWrite));
        std::vector<uint8_t> longer = literal_bytes(500, 4);
        rpb.address = longer.data();
        rpb.length = static_cast<uint16_t>(longer.size());
        rpb.transaction = 5;
        rpb.back_page = 71;
        rpb.back_line = 2;
        DPG_update_in_place(db.context(), &rpb, nullptr, writer);
        std::vector<uint8_t> page = db.page(target.page);
        const StoredContinuedHeader* head = header_at(page, target.line);
        EXPECT_TRUE(head->flags & RECF_CONTINUED);
        EXPECT_FALSE(head->flags & RECF_STALE);
        EXPECT_NE(head->fragment_page, target.page);
        EXPECT_EQ(head->transaction, 5);
        EXPECT_EQ(head->back_page, 71);
        EXPECT_EQ(head->back_line, 2);
        EXPECT_EQ(db.read(target.number), longer);
        EXPECT_EQ(db.read(filler.number), literal_bytes(700, 2));
    }
}

TEST(DataPage, ANewVersionOnTheSamePageKeepsTheOldOneAsItsBackVersion) {
    DataPageHarness db;
    const std::vector<uint8_t> old_image = literal_bytes(50, 1), new_image = literal_bytes(60, 2);
    RecordAccess current = db.store(old_image);
    RecordAccess newer;
    newer.relation = db.relation();
    newer.address = const_cast<uint8_t*>(new_image.data());
    newer.length = static_cast<uint16_t>(new_image.size());
    newer.transaction = 9;
    newer.format_number = 1;
    ASSERT_TRUE(DPG_store_version_in_place(db.context(), &current, &newer));
    EXPECT_EQ(newer.number, current.number);
    EXPECT_EQ(newer.back_page, current.page);

    // The primary line holds the new version, its back line the old one.
    RecordAccess rpb;
    rpb.relation = db.relation();
    rpb.number = current.number;
    ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelWrite));
    EXPECT_EQ(rpb.transaction, 9);
    EXPECT_EQ(rpb.back_page, rpb.page);
    RecordAccess back = rpb;
    PCACHE_release_page(db.context(), &rpb.window);
    ASSERT_TRUE(DPG_fetch_record_at(db.context(), &back, kPcacheLevelRead));
    ASSERT_TRUE(DPG_fetch_back_version(db.context(), &back, kPcacheLevelRead, 1));
    EXPECT_TRUE(back.flags & RECF_OLD_VERSION);
    EXPECT_EQ(back.transaction, 5);
    EXPECT_EQ(db.join(back), old_image);
    EXPECT_EQ(db.read(current.number), new_image);
    // Only primary versions are walked.
    EXPECT_EQ(db.walk(false), std::vector<int32_t>{current.number});

    // A stale expectation (another back pointer) gives up.
    RecordAccess stale = current;
    stale.back_page = 0;
    stale.transaction = 5;
    EXPECT_FALSE(DPG_store_version_in_place(db.context(), &stale, &newer));

    // Restoring: the old version is primary again.
    ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelWrite));
    DPG_restore_back_version(db.context(), &rpb);
    EXPECT_EQ(db.read(current.number), old_image);
    std::vector<uint8_t> page = db.page(current.page);
    EXPECT_EQ(header_at(page, current.line)->flags & RECF_OLD_VERSION, 0);
    EXPECT_EQ(as_data(page)->count, 1);  // the emptied back line was the last

    // Rewriting a header: a deleted stub of transaction 12.
    ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelWrite));
    PCACHE_mark_page(db.context(), &rpb.window);
    rpb.flags = RECF_DELETED;
    rpb.transaction = 12;
    rpb.back_page = 0;
    rpb.back_line = 0;
    DPG_update_header(db.context(), &rpb);
    PCACHE_release_page(db.context(), &rpb.window);
    ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelRead));
    EXPECT_EQ(rpb.flags, RECF_DELETED);
    EXPECT_EQ(rpb.transaction, 12);
    EXPECT_EQ(rpb.back_page, 0);
    PCACHE_release_page(db.context(), &rpb.window);
    // A missing record and a line past the count read nothing.
    RecordAccess none;
    none.relation = db.relation();
    none.number = current.number + 5;
    EXPECT_FALSE(DPG_get_record(db.context(), &none, kPcacheLevelRead));
    none.number = 1 << 30;
    EXPECT_FALSE(DPG_get_record(db.context(), &none, kPcacheLevelRead));
}

TEST(DataPage, PrimaryVersionsKeepRoomForABackVersionUnlessTheDatabaseHasNoReserve) {
    struct Case {
        bool no_reserve;
        int kind;
        bool same_page;
    };
    for (const Case& c : {Case{false, kDpgStorePrimary, false}, Case{true, kDpgStorePrimary, true},
                          Case{false, kDpgStoreOther, true}}) {
        SCOPED_TRACE(c.kind * 10 + c.no_reserve);
        DataPageHarness db;
        if (c.no_reserve)
            db.database()->flags |= DBB_no_reserve;
        // 488 bytes each: two fit a 1024-byte page only without the 22 kept
        // for the first one's back version.
        RecordAccess first = db.store(literal_bytes(470, 1));
        RecordAccess second = db.store(literal_bytes(470, 2), c.kind);
        EXPECT_EQ(first.page == second.page, c.same_page);
        EXPECT_EQ(db.read(second.number), literal_bytes(470, 2));
    }
}

TEST(DataPage, StoringNearARecordTriesItsPageFirst) {
    DataPageHarness db;
    RecordAccess a1 = db.store(literal_bytes(200, 1));
    RecordAccess a2 = db.store(literal_bytes(200, 2));
    ASSERT_EQ(a1.page, a2.page);
    // Too big for the first page: that page is flagged full, a second one
    // takes the record.
    RecordAccess b = db.store(literal_bytes(700, 3));
    ASSERT_NE(b.page, a1.page);
    std::vector<uint8_t> pointer = db.page(DPG_page_vector_get(db.relation()->pointer_pages, 0));
    EXPECT_TRUE(db.slot_bits(pointer, 0) & kDpgSlotFull);
    // A deletion on the full page clears the flag; it has room again.
    db.erase(a2.number);
    pointer = db.page(DPG_page_vector_get(db.relation()->pointer_pages, 0));
    EXPECT_FALSE(db.slot_bits(pointer, 0) & kDpgSlotFull);

    RecordAccess near;
    near.relation = db.relation();
    near.number = b.number;
    std::vector<uint8_t> image = literal_bytes(10, 5);
    near.address = image.data();
    near.length = static_cast<uint16_t>(image.size());
    DPG_store(db.context(), &near, nullptr, kDpgStoreNear);
    EXPECT_EQ(near.page, b.page);
    RecordAccess anywhere = db.store(literal_bytes(10, 6), kDpgStoreOther);
    EXPECT_EQ(anywhere.page, a1.page);
}

TEST(DataPage, CompactionPacksRecordsAndKeepsTheirBytes) {
    DataPageHarness db;
    std::vector<RecordAccess> stored;
    for (uint8_t i = 0; i < 6; ++i)
        stored.push_back(db.store(literal_bytes(60 + i, i)));
    db.erase(stored[1].number);
    db.erase(stored[3].number);
    PageWindow window;
    window.page_number = stored[0].page;
    uint8_t* page = PCACHE_fetch_page(db.context(), &window, kPcacheLevelWrite, PT_DATA);
    PCACHE_mark_page(db.context(), &window);
    const uint16_t lowest = DPG_compact_page(db.context(), page);
    uint32_t packed = 0;
    for (int i : {0, 2, 4, 5})
        packed += (13 + Kolvane::test::compressed_length(literal_bytes(60 + i, static_cast<uint8_t>(i))) + 3) & ~3u;
    EXPECT_EQ(lowest, 1024 - packed);
    PCACHE_release_page(db.context(), &window);
    for (int i : {0, 2, 4, 5})
        EXPECT_EQ(db.read(stored[i].number), literal_bytes(60 + i, static_cast<uint8_t>(i)));
    // Filling the gaps needs the packed room.
    RecordAccess fits = db.store(literal_bytes(150, 77));
    EXPECT_EQ(fits.page, stored[0].page);
    EXPECT_EQ(db.read(fits.number), literal_bytes(150, 77));
}

TEST(DataPage, MissingFragmentsAndEmptyLinesAreBugchecks) {
    DataPageHarness db;
    RecordAccess rpb = db.store(literal_bytes(10));
    ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelWrite));
    RecordAccess bad = rpb;
    bad.line = 7;
    EXPECT_EQ(db.error_of([&] { DPG_delete_record(db.context(), &bad, 0); }), qel_bug_check);
    db.database()->flags &= ~DBB_bugchecked;
    db.database()->bugchecked = false;
    RecordAccess missing;
    missing.relation = db.relation();
    missing.fragment_page = 0;
    EXPECT_EQ(db.error_of([&] { DPG_fetch_fragment(db.context(), &missing, kPcacheLevelRead); }), qel_bug_check);
    db.database()->flags &= ~DBB_bugchecked;
    db.database()->bugchecked = false;
}

TEST(DataPage, LinesReachingOutsideTheirPageAreReportedAsCorruption) {
    struct Damage {
        const char* what;
        uint16_t count;   // 0: keep the page's count
        uint16_t offset;
        uint16_t length;
    };
    const Damage damages[] = {
        {"record past the page end", 0, 1000, 100},
        {"length shorter than a header", 0, 900, 5},
        {"offset inside the line array", 0, 24, 40},
        {"line array past the page end", 400, 900, 40},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        DataPageHarness db;
        RecordAccess rpb = db.store(literal_bytes(20));
        ASSERT_TRUE(DPG_get_record(db.context(), &rpb, kPcacheLevelWrite));
        PCACHE_mark_page(db.context(), &rpb.window);
        auto* data = reinterpret_cast<RecordPage*>(rpb.window.page);
        if (damage.count)
            data->count = damage.count;
        data->lines()[rpb.line] = {damage.offset, damage.length};
        PCACHE_release_page(db.context(), &rpb.window);

        RecordAccess again;
        again.relation = db.relation();
        again.number = rpb.number;
        EXPECT_EQ(db.error_of([&] { DPG_get_record(db.context(), &again, kPcacheLevelRead); }), qel_db_corrupt);
    }
}

TEST(DataPage, ADataPageDamagedOnDiskIsRefusedWhenReadAndReadAgainNextTime) {
    DataPageHarness db;
    const std::vector<uint8_t> image = literal_bytes(20);
    RecordAccess rpb = db.store(image);
    db.reopen();
    const std::vector<uint8_t> sound = db.cache.harness.read_page(static_cast<uint32_t>(rpb.page));
    std::vector<uint8_t> damaged = sound;
    reinterpret_cast<RecordPage*>(damaged.data())->count = 400;  // line array past the page end
    db.cache.harness.write_page(static_cast<uint32_t>(rpb.page), damaged.data());

    // Storing looks for room on the page first: its lines are never walked.
    EXPECT_EQ(db.error_of([&] { db.store(image); }), qel_db_corrupt);
    EXPECT_EQ(db.error_of([&] { db.read(rpb.number); }), qel_db_corrupt);
    db.cache.harness.write_page(static_cast<uint32_t>(rpb.page), sound.data());
    const auto again = db.read(rpb.number);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, image);
}

// A new line appended to a data page whose
// lowest record starts right after the line array must not overwrite that
// record's first bytes (its writer's number).  Ten 96-byte records fill a
// 1024-byte page down to the end of its ten-entry line array
// (24 + 10 * 4 + 10 * 96 = 1024); line 0 emptied is never reused, so the
// next store appends line 10.
TEST(DataPage, ANewLineEntryLeavesTheLowestRecordWhole) {
    DataPageHarness d;
    d.database()->flags |= DBB_no_reserve;
    std::vector<RecordAccess> stored;
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> image(81);  // 82 bytes compressed, 95 with the header
        for (size_t b = 0; b < image.size(); ++b)
            image[b] = static_cast<uint8_t>(b * 37 + i);
        stored.push_back(d.store(image, kDpgStorePrimary, 100 + i));
        ASSERT_EQ(stored.back().page, stored.front().page) << i;
    }
    RecordAccess first = stored[0];
    ASSERT_TRUE(DPG_get_record(d.context(), &first, kPcacheLevelWrite));
    DPG_delete_record(d.context(), &first, 0);
    d.store(std::vector<uint8_t>(9, 7), kDpgStorePrimary, 200);
    for (int i = 1; i < 10; ++i) {
        RecordAccess rpb = stored[i];
        ASSERT_TRUE(DPG_get_record(d.context(), &rpb, kPcacheLevelRead)) << i;
        PCACHE_release_page(d.context(), &rpb.window);
        EXPECT_EQ(rpb.transaction, 100 + i) << "record " << i;
    }
}

// Once every slot of a pointer page holds a full data page, room is looked
// for above it; a page there that gets room again brings the search back.
TEST(DataPage, AFullPointerPageIsPassedOverUntilOneOfItsPagesHasRoomAgain) {
    DataPageHarness db(400);
    const uint16_t per_pointer = db.database()->pages_per_pointer_page;
    std::vector<RecordAccess> stored;
    // Two 400-byte records fill a 1 KB data page.
    while (db.relation()->lowest_room_pointer == 0) {
        stored.push_back(db.store(literal_bytes(400, static_cast<uint8_t>(stored.size()))));
        ASSERT_LT(stored.size(), 4u * per_pointer) << "pointer page 0 never counted as full";
    }
    EXPECT_GE(stored.size(), 2u * (per_pointer - 1u));
    const RecordAccess first = stored.front();
    db.erase(first.number);
    EXPECT_EQ(db.relation()->lowest_room_pointer, 0);
    const RecordAccess again = db.store(literal_bytes(400, 99));
    EXPECT_EQ(again.page, first.page) << "the room made on pointer page 0 is used again";
}

TEST(DataPage, BlobRecordsKeepTheirDescriptionAndOwnedPages) {
    DataPageHarness db;
    // Level 0: the data lives in the record.
    std::vector<uint8_t> data = literal_bytes(300, 5);
    BlobDescriptor blob;
    blob.relation = db.relation();
    blob.lead_page = 0;
    blob.segment_count = 3;
    blob.length = 300;
    blob.longest_segment = 120;
    blob.sub_type = 1;
    blob.flags = kBldStream;
    blob.data = data.data();
    blob.data_length = 300;
    const int32_t small = DPG_store_blob(db.context(), &blob, nullptr, nullptr);
    EXPECT_TRUE(db.walk(false).empty());  // blob records are no versions

    std::vector<uint8_t> back(400);
    BlobDescriptor read;
    read.relation = db.relation();
    read.data = back.data();
    read.data_capacity = 400;
    DPG_get_blob(db.context(), &read, small, false, 0);
    EXPECT_FALSE(read.flags & kBldAbsent);
    EXPECT_TRUE(read.flags & kBldStream);
    EXPECT_EQ(read.segment_count, 3);
    EXPECT_EQ(read.length, 300);
    EXPECT_EQ(read.longest_segment, 120);
    EXPECT_EQ(read.sub_type, 1);
    EXPECT_EQ(read.level, 0);
    ASSERT_EQ(read.data_length, 300u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));

    // Level 2: a page-list page naming two pages, and the list owns them all.
    int32_t owned[3];
    for (int32_t& page : owned) {
        PageWindow window;
        DPG_allocate_page(db.context(), &window);
        window.page[0] = PT_BLOB;
        page = window.page_number;
        PCACHE_release_page(db.context(), &window);
    }
    {
        PageWindow window;
        window.page_number = owned[0];
        uint8_t* list = PCACHE_fetch_page(db.context(), &window, kPcacheLevelWrite, PT_BLOB);
        PCACHE_mark_page(db.context(), &window);
        const uint16_t used = 8;
        std::memcpy(list + 24, &used, 2);
        std::memcpy(list + 28, &owned[1], 8);
        PCACHE_release_page(db.context(), &window);
    }
    StackNode* data_pages = nullptr;
    BlobDescriptor big;
    big.relation = db.relation();
    big.level = 2;
    big.lead_page = owned[1];
    big.highest_sequence = 1;
    big.pages = owned;
    big.page_count = 1;
    const int32_t large = DPG_store_blob(db.context(), &big, nullptr, &data_pages);
    ASSERT_NE(data_pages, nullptr);
    const int32_t record_page = static_cast<int32_t>(reinterpret_cast<intptr_t>(EPOOL_stack_pop(&data_pages)));
    std::vector<uint8_t> page = db.page(record_page);
    EXPECT_TRUE(as_data(page)->page.page_flags & kDpgPageLarge);

    int32_t listed[4] = {};
    BlobDescriptor again;
    again.relation = db.relation();
    again.pages = listed;
    again.page_capacity = 4;
    DPG_get_blob(db.context(), &again, large, false, 0);
    EXPECT_EQ(again.level, 2);
    EXPECT_EQ(again.page_count, 1u);
    EXPECT_EQ(listed[0], owned[0]);

    // Freeing the record's pages frees the list and what it lists.
    page = db.page(record_page);
    const RecordPage* data_page = as_data(page);
    RecordAccess locate;
    locate.relation = db.relation();
    locate.number = large;
    const RecordPageLine entry = data_page->lines()[static_cast<uint32_t>(large) % db.database()->records_per_page];
    DPG_delete_big_record_pages(db.context(), page.data() + entry.offset, entry.length);
    for (int32_t owned_page : owned)
        EXPECT_TRUE(db.is_free(owned_page)) << owned_page;

    // Erasing through the blob read, and reading an erased or missing blob.
    BlobDescriptor erased;
    erased.relation = db.relation();
    erased.data = back.data();
    erased.data_capacity = 400;
    DPG_get_blob(db.context(), &erased, small, true, 0);
    EXPECT_FALSE(erased.flags & kBldAbsent);
    BlobDescriptor gone;
    gone.relation = db.relation();
    DPG_get_blob(db.context(), &gone, small, false, 0);
    EXPECT_TRUE(gone.flags & kBldAbsent);
    BlobDescriptor not_blob;
    not_blob.relation = db.relation();
    DPG_get_blob(db.context(), &not_blob, db.store(literal_bytes(10)).number, false, 0);
    EXPECT_TRUE(not_blob.flags & kBldAbsent);
}

TEST(DataPage, TwoThreadsStoringAndDeletingKeepEveryRecordTheyLeft) {
    DataPageHarness db(50);  // a small cache: page reads and writes let the threads interleave
    RelationBlock* relation = db.relation();
    std::vector<int32_t> kept[2];
    auto work = [&](int index) {
        return [&, index](EngineContext* context) {
            std::vector<int32_t> mine;
            for (int round = 0; round < 120; ++round) {
                std::vector<uint8_t> image = literal_bytes(100 + 37 * (round % 20), static_cast<uint8_t>(index * 100 + round));
                RecordAccess rpb;
                rpb.relation = relation;
                rpb.address = image.data();
                rpb.length = static_cast<uint16_t>(image.size());
                DPG_store(context, &rpb, nullptr, kDpgStorePrimary);
                mine.push_back(rpb.number);
                if (round % 3 == 2) {  // delete every third record stored
                    RecordAccess victim;
                    victim.relation = relation;
                    victim.number = mine[mine.size() - 2];
                    ASSERT_TRUE(DPG_get_record(context, &victim, kPcacheLevelWrite));
                    DPG_delete_record(context, &victim, 0);
                    mine.erase(mine.end() - 2);
                }
            }
            kept[index] = mine;
        };
    };
    {
        Kolvane::test::EngineThread first(db.cache.harness, work(0));
        Kolvane::test::EngineThread second(db.cache.harness, work(1));
        first.join();
        second.join();
        EXPECT_EQ(first.error(), 0);
        EXPECT_EQ(second.error(), 0);
    }
    std::vector<int32_t> expected(kept[0]);
    expected.insert(expected.end(), kept[1].begin(), kept[1].end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(db.walk(false), expected);
}

namespace {

int latches_held(DataPageHarness& db) {
    int held = 0;
    for (auto& buffer : db.database()->page_cache->buffers)
        held += PCACHE_latch_grants_of(buffer.get(), db.context());
    return held;
}

// Stores image with the given header fields (nothing held afterwards).
RecordAccess store_as(DataPageHarness& db, const std::vector<uint8_t>& image, int kind, uint16_t flags,
                      int32_t back_page) {
    RecordAccess rpb;
    rpb.relation = db.relation();
    rpb.address = const_cast<uint8_t*>(image.data());
    rpb.length = static_cast<uint16_t>(image.size());
    rpb.transaction = 5;
    rpb.flags = flags;
    rpb.back_page = back_page;
    rpb.back_line = back_page ? 1 : 0;
    rpb.format_number = 1;
    DPG_store(db.context(), &rpb, nullptr, kind);
    return rpb;
}

}  // namespace

// A store keeps the room it left on its page for the next one; the room
// kept is what counting the page's lines gives, and the records land where
// they land when every store counts the page again: after stores of every
// kind of header (reserve kept or not), deletions, fragmented records, a
// full page, packing, and the database's reserve switched off and on.
TEST(DataPage, TheRoomKeptAfterAStoreIsTheRoomTheLinesGive) {
    struct Step {
        uint16_t size;
        int kind;
        uint16_t flags;
        bool back_page;
        int erase;  // index of an earlier step whose record goes first (-1: none)
        bool no_reserve;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 60; ++i) {
        Step step{static_cast<uint16_t>(20 + (i * 37) % 90), kDpgStorePrimary, 0, false, -1, false};
        if (i % 5 == 1)
            step.kind = kDpgStoreOther;
        if (i % 7 == 2)
            step.flags = RECF_DELETED;
        if (i % 6 == 3)
            step.back_page = true;
        if (i % 9 == 4 && i > 9)
            step.erase = i - 7;
        if (i % 13 == 6)
            step.size = 2500;  // in fragments
        step.no_reserve = (i / 20) == 1;
        steps.push_back(step);
    }
    // One harness at a time (each holds the engine): the stores with the
    // room kept, then the same stores each counting the page again.
    struct Result {
        std::vector<std::pair<int32_t, uint16_t>> places;  // page, line of each store
        std::map<int32_t, std::vector<uint8_t>> pages;
    };
    int checked = 0;
    auto run = [&](bool keep) {
        Result result;
        DataPageHarness db;
        std::vector<int32_t> numbers;
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = steps[i];
            if (step.no_reserve)
                db.database()->flags |= DBB_no_reserve;
            else
                db.database()->flags &= ~DBB_no_reserve;
            if (step.erase >= 0 && numbers[static_cast<size_t>(step.erase)] >= 0) {
                db.erase(numbers[static_cast<size_t>(step.erase)]);
                numbers[static_cast<size_t>(step.erase)] = -1;
            }
            if (!keep)
                db.relation()->store_room = {};
            const RecordAccess stored = store_as(db, literal_bytes(step.size, static_cast<uint8_t>(i)), step.kind,
                                                 step.flags, step.back_page ? 7 : 0);
            EXPECT_EQ(latches_held(db), 0);
            numbers.push_back(stored.number);
            result.places.emplace_back(stored.page, stored.line);
            // The room kept is taken while its page is unchanged since.
            const RelationBlock::StoreRoom& room = db.relation()->store_room;
            const auto* buffer = static_cast<const PageBuffer*>(room.buffer);
            if (!keep || !buffer || buffer->page_number != room.page || buffer->sequence != room.sequence)
                continue;
            ++checked;
            const std::vector<uint8_t> page = db.page(room.page);
            const dpg::PageRoom counted = dpg::page_room(page.data(), db.database()->page_size, room.reserve);
            EXPECT_EQ(room.used, counted.used);
            EXPECT_EQ(room.lowest, counted.lowest);
            EXPECT_LT(counted.free_line, 0);
        }
        for (const auto& [page, line] : result.places)
            result.pages[page] = db.page(page);
        return result;
    };
    const Result kept = run(true);
    EXPECT_GT(checked, 30);
    const Result counted = run(false);
    EXPECT_EQ(kept.places, counted.places);
    EXPECT_TRUE(kept.pages == counted.pages) << "the pages stored on are byte for byte the same";
}

// A store goes straight to the data page the relation's last search found
// room on while that search would come to it first again; the records land
// where they land when every store searches the pointer pages, and the
// pages are byte for byte the same: across new data pages, the kept page
// filled by another store between two stores, room made again on earlier
// pages by deletions, a first record of a new page taken back at once (the
// page freed), big records and stores of the other kinds.
TEST(DataPage, StoresOnTheKeptPageLandWhereASearchPutsThem) {
    struct Step {
        uint16_t size;
        int kind;
        int erase;         // an earlier step whose record goes first (-1: none)
        bool fill_kept;    // a store near the last record fills its page first
        bool taken_back;   // the record is erased right after its store
    };
    std::vector<Step> steps;
    for (int i = 0; i < 420; ++i) {
        Step step{static_cast<uint16_t>(30 + (i * 53) % 200), kDpgStorePrimary, -1, false, false};
        if (i % 11 == 5)
            step.kind = kDpgStoreOther;
        if (i % 17 == 9 && i > 40)
            step.erase = i - 40;
        if (i % 23 == 7)
            step.fill_kept = true;
        if (i % 29 == 13)
            step.size = 2500;  // in fragments
        if (i % 31 == 3 || i % 37 == 0)
            step.taken_back = true;
        steps.push_back(step);
    }
    struct Result {
        std::vector<std::pair<int32_t, uint16_t>> places;
        std::map<int32_t, std::vector<uint8_t>> pages;
        int hits = 0;
        int freed = 0;
    };
    auto run = [&](bool keep) {
        Result result;
        DataPageHarness db(400);
        std::vector<int32_t> numbers;
        int32_t last = -1;
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = steps[i];
            if (step.erase >= 0 && numbers[static_cast<size_t>(step.erase)] >= 0) {
                db.erase(numbers[static_cast<size_t>(step.erase)]);
                numbers[static_cast<size_t>(step.erase)] = -1;
            }
            if (step.fill_kept && last >= 0) {
                if (!keep) {
                    db.relation()->store_page = {};
                    db.relation()->store_room = {};
                }
                std::vector<uint8_t> filler = literal_bytes(480, 0xEE);
                RecordAccess near;
                near.relation = db.relation();
                near.number = last;
                near.address = filler.data();
                near.length = static_cast<uint16_t>(filler.size());
                near.transaction = 5;
                near.format_number = 1;
                DPG_store(db.context(), &near, nullptr, kDpgStoreNear);
                result.places.emplace_back(near.page, near.line);
            }
            if (!keep) {
                db.relation()->store_page = {};
                db.relation()->store_room = {};
            }
            const RelationBlock::StorePage before = db.relation()->store_page;
            const RecordAccess stored =
                store_as(db, literal_bytes(step.size, static_cast<uint8_t>(i)), step.kind, 0, 0);
            EXPECT_EQ(latches_held(db), 0);
            result.places.emplace_back(stored.page, stored.line);
            if (before.pointer_page && stored.page == before.data_page)
                ++result.hits;
            last = stored.number;
            numbers.push_back(stored.number);
            if (step.taken_back) {
                const int32_t page = stored.page;
                db.erase(stored.number);
                numbers.back() = -1;
                result.freed += db.is_free(page);
            }
        }
        for (const auto& [page, line] : result.places)
            if (!db.is_free(page))
                result.pages[page] = db.page(page);
        const PageNumberVector* pointers = db.relation()->pointer_pages;
        for (uint32_t sequence = 0; pointers && sequence < pointers->count; ++sequence)
            result.pages[pointers->pages[sequence]] = db.page(pointers->pages[sequence]);
        return result;
    };
    const Result kept = run(true);
    const Result searched = run(false);
    EXPECT_GT(kept.hits, 150) << "most stores go to the kept page";
    EXPECT_EQ(searched.hits, 0);
    EXPECT_GT(kept.freed, 0) << "a record taken back freed its page";
    EXPECT_EQ(kept.places, searched.places);
    EXPECT_TRUE(kept.pages == searched.pages) << "the pages stored on are byte for byte the same";
}

// A walk that still holds the page of its last record goes on along that
// page's lines and, at the page's end, the way a walk goes on from an
// unheld page: every primary record once, past deleted lines, back versions
// and fragments, nothing held at the end.  A window that no longer holds
// the walk's page as it was is released and gives nothing.
TEST(DataPage, AWalkOnItsHeldPageFindsWhatAPlainWalkFinds) {
    DataPageHarness db;
    std::vector<RecordAccess> stored;
    for (uint8_t i = 0; i < 30; ++i) {
        if (i % 8 == 5)
            stored.push_back(db.store(literal_bytes(2500, i)));  // in fragments
        else if (i % 4 == 3)
            stored.push_back(db.store(literal_bytes(30, i), kDpgStoreOther, 5, RECF_OLD_VERSION));
        else
            stored.push_back(db.store(literal_bytes(20 + i, i)));
    }
    for (size_t i : {1u, 2u, 9u, 17u, 29u})
        db.erase(stored[i].number);
    const std::vector<int32_t> plain = db.walk(false);
    ASSERT_GT(plain.size(), 10u);

    std::vector<int32_t> held;
    int on_held_page = 0;
    RecordAccess rpb;
    rpb.relation = db.relation();
    bool found = DPG_next_record(db.context(), &rpb, kPcacheLevelRead, false, false);
    while (found) {
        held.push_back(rpb.number);
        EXPECT_EQ(latches_held(db), 1);
        if (DPG_next_on_held_page(db.context(), &rpb)) {
            ++on_held_page;
            continue;
        }
        EXPECT_EQ(latches_held(db), 0) << "released at the page's end";
        found = DPG_next_record(db.context(), &rpb, kPcacheLevelRead, false, false);
    }
    EXPECT_EQ(held, plain);
    EXPECT_GT(on_held_page, 0);
    EXPECT_EQ(latches_held(db), 0);

    struct Case {
        const char* name;
        std::function<void(RecordAccess&)> spoil;
    };
    const Case cases[] = {
        {"the page changed since", [](RecordAccess& r) { ++r.walk_change; }},
        {"another page", [](RecordAccess& r) { ++r.walk_page; }},
        {"a number off the page", [&](RecordAccess& r) { r.number += db.database()->records_per_page; }},
        {"another buffer", [](RecordAccess& r) { r.walk_buffer = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordAccess walk;
        walk.relation = db.relation();
        ASSERT_TRUE(DPG_next_record(db.context(), &walk, kPcacheLevelRead, false, false));
        c.spoil(walk);
        EXPECT_FALSE(DPG_next_on_held_page(db.context(), &walk));
        EXPECT_EQ(latches_held(db), 0);
    }
}
