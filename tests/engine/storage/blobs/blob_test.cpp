// blob_test.cpp: blobs at the edges of their levels, segments and pages,
// reads in parts, seeks, storing and copying, the limits, and the pages a
// rollback leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/pages/blob_page_format.h"
#include "engine/storage/space/page_space.h"
#include "tests/engine/storage/blobs/blob_fixture.h"

using namespace Kolvane;
using Kolvane::test::blob_bytes;
using Kolvane::test::BlobHarness;
using Kolvane::test::written_after;

namespace {

// Exercises the blob calls in gtest cases that build a fresh BlobHarness for each case, so pages
// left by one cannot affect another. The usual path makes a temporary blob in a transaction,
// stores it with a record, which yields a lasting id, then commits and reads it back in a later
// transaction. The expected sizes follow from a 1024-byte page: 960 bytes for a level-0 blob or a
// level-1 page list (240 numbers), and 996 bytes of content on a blob page, or 249 numbers on a
// page of page numbers. Changing the page size or a header moves the boundaries the tests aim at.
constexpr uint16_t kPage = 1024;  // the harness's page size

// Takes a temporary id and looks it up by number in the transaction that made it. A stored id will
// not do, because its number is a record number within a relation. The handle is still found after
// the blob is closed, which lets the tests inspect the level and pages of a finished blob.
BlobHandle* handle_of(TransactionRecord* transaction, const BlobId& id) {
    return BLOB_find_temporary(transaction, id.number);
}

// Uses the id's number as a record number, so it works for stored ids only. The result is the page
// of the blob's own record, not of the record whose field names the blob; its caller takes 0 to
// mean that none was found.
int32_t blob_record_page(BlobHarness& h, const BlobId& id) {
    BlobDescriptor stored;
    stored.relation = h.relation();
    DPG_get_blob(h.context(), &stored, static_cast<int32_t>(id.number), false, 0);
    return stored.record_page;
}

}  // namespace

// Takes both sides of the 960-byte limit. A segment of 958 bytes uses 958 + 2 = 960 and stays at
// level 0, while 959 makes 961 and goes to level 1. A stream blob has no length prefix, so its
// step falls between 960 and 961.
TEST(Blob, LevelZeroHoldsPageSizeLess64AndOneByteMoreIsLevelOne) {
    struct Case {
        bool stream;
        size_t bytes;
        uint16_t level;
    };
    // A segment costs its length and 2 bytes; the level-0 clump is P - 64.
    for (const Case& c : {Case{false, kPage - 66, 0}, Case{false, kPage - 65, 1}, Case{true, kPage - 64, 0},
                          Case{true, kPage - 63, 1}, Case{false, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "stream " << c.stream << " bytes " << c.bytes);
        BlobHarness h;
        TransactionRecord* t = h.start();
        const auto data = blob_bytes(c.bytes, 7);
        const BlobId id = h.make_blob(t, {data}, c.stream);
        EXPECT_EQ(handle_of(t, id)->level, c.level);
        EXPECT_EQ(h.read_blob(t, id), data);
        BlobId stored[2];
        const int32_t number = h.store_with_blobs(t, 1, id, {}, stored);
        h.commit(t);
        // A new transaction reads after the commit, so the id must come from the record's field
        // and the bytes from the stored blob, not from the writer's temporary one.
        TransactionRecord* reader = h.start();
        EXPECT_EQ(h.ids_of(reader, number)[0], stored[0]);
        EXPECT_EQ(h.read_blob(reader, stored[0]), data);
        h.commit(reader);
    }
}

TEST(Blob, ASegmentLengthNeverStartsInTheLastByteOfAPage) {
    BlobHarness h;
    TransactionRecord* t = h.start();
    // 2 + 993 bytes leave 1 byte of page 0's 996: the next length starts page 1.
    const auto first = blob_bytes(kPage - 28 - 3, 1);
    const auto second = blob_bytes(10, 2);
    const auto third = blob_bytes(1500, 3);
    // Page 1 takes 2 + 10 bytes for the second segment and 2 for the third's length, which leaves
    // room for 982 of the 1500 bytes; the other 518 go to page 2. Reading back therefore covers a
    // skipped byte, a short segment and one that crosses pages.
    const BlobId id = h.make_blob(t, {first, second, third});
    BlobHandle* blob = handle_of(t, id);
    ASSERT_EQ(blob->level, 1);
    std::vector<uint8_t> page0 = h.h.cache.harness.read_page(0);  // keeps the file in step
    PageGuard guard(h.context(), DPG_page_vector_get(blob->pages, 0));
    const auto* page = reinterpret_cast<const BlobPage*>(guard.fetch(kPcacheLevelRead, PT_BLOB));
    // The length counts used bytes with the prefix included: 2 + 993 = 995. Had the next segment's
    // length been split across the pages, it would be 996.
    EXPECT_EQ(page->length, kPage - 28 - 1);
    EXPECT_EQ(page->sequence, 0);
    guard.release();
    EXPECT_EQ(h.read_segments(t, id), (std::vector<std::vector<uint8_t>>{first, second, third}));
    h.commit(t);
}

TEST(Blob, ARecordListOverflowingBecomesLevelTwoWithOnePageOfPageNumbers) {
    BlobHarness h;
    TransactionRecord* t = h.start();
    // (P - 64) / 4 = 240 blob pages fill a level-1 list; 250 pages do not.
    const size_t bytes = 250 * (kPage - 28);
    const auto data = blob_bytes(bytes, 11);
    BlobId id;
    BlobHandle* blob = h.create(t, &id, true);
    // The length argument has 16 bits, so the 249000 bytes go in as eight pieces of 30000 and one
    // of 9000. In a stream blob the pieces add no prefixes, so the content fills exactly 250
    // pages.
    for (size_t done = 0; done < bytes; done += 30000)
        BLOB_put_segment(h.context(), blob, data.data() + done,
                         static_cast<uint16_t>(std::min<size_t>(30000, bytes - done)));
    BLOB_close(h.context(), blob);
    EXPECT_EQ(blob->level, 2);
    // The first page of page numbers takes 249 of the 250 entries and the second takes the last
    // one. At this level page_count counts those pages, not blob pages, while highest_sequence
    // numbers the blob pages from 0, hence 249 for the 250th.
    EXPECT_EQ(blob->page_count, 2u);  // 249 entries a page of page numbers
    EXPECT_EQ(blob->highest_sequence, 249u);
    BlobId stored[2];
    h.store_with_blobs(t, 1, id, {}, stored);
    h.commit(t);
    TransactionRecord* reader = h.start();
    EXPECT_EQ(h.read_blob(reader, stored[0]), data);
    h.commit(reader);
    h.expect_pages_sound();
}

TEST(Blob, ReadsInPiecesJoinToTheSegmentsWritten) {
    BlobHarness h;
    TransactionRecord* t = h.start();
    const std::vector<std::vector<uint8_t>> segments{
        blob_bytes(100, 1), {}, blob_bytes(3000, 2), blob_bytes(5, 3), blob_bytes(2200, 4)};
    const BlobId id = h.make_blob(t, segments);
    // The sizes cover single bytes, pieces smaller than most segments, one byte more than a page's
    // 996, and the largest 16-bit length, which takes any segment here whole. The joined result
    // must not depend on the size.
    for (uint16_t buffer : {uint16_t{1}, uint16_t{64}, uint16_t{997}, uint16_t{65535}}) {
        SCOPED_TRACE(buffer);
        auto read = h.read_segments(t, id, buffer);
        // An empty segment reads as no bytes and no segment of its own here.
        std::vector<std::vector<uint8_t>> expected{segments[0], segments[2], segments[3], segments[4]};
        read.erase(std::remove_if(read.begin(), read.end(), [](const auto& s) { return s.empty(); }), read.end());
        EXPECT_EQ(read, expected);
    }

    // A partial read reports the rest of the segment, and the next read gives it.
    BlobHandle* blob = BLOB_open(h.context(), t, id);
    uint8_t buffer[64];
    EXPECT_EQ(BLOB_get_segment(h.context(), blob, buffer, 40), 40);
    EXPECT_EQ(blob->fragment_size, 60);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 40),
              std::vector<uint8_t>(segments[0].begin(), segments[0].begin() + 40));
    // The buffer has room for 64 bytes but gets 60, because a read stops at the end of its segment
    // instead of running on into the next.
    EXPECT_EQ(BLOB_get_segment(h.context(), blob, buffer, 64), 60);
    EXPECT_EQ(blob->fragment_size, 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 60),
              std::vector<uint8_t>(segments[0].begin() + 40, segments[0].end()));
    // A return of 0 does not by itself mean the end of the blob; BLOBF_EOF tells the two apart. A
    // loop that stopped on 0 would lose the segments of 3000, 5 and 2200 bytes that follow.
    EXPECT_EQ(BLOB_get_segment(h.context(), blob, buffer, 64), 0);  // the empty segment
    EXPECT_FALSE(blob->flags & BLOBF_EOF);
    BLOB_close(h.context(), blob);

    // A stream blob reads as bytes, across pages.
    const auto bytes = blob_bytes(5000, 9);
    // The two puts are 1234 and 3766 bytes long. A stream blob does not keep the border between
    // them, so they come back as a single run.
    const BlobId stream = h.make_blob(t,
                                      {std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1234),
                                       std::vector<uint8_t>(bytes.begin() + 1234, bytes.end())},
                                      true);
    EXPECT_EQ(h.read_segments(t, stream, 333).size(), 1u);  // one run of bytes, read 333 at a time
    EXPECT_EQ(h.read_blob(t, stream), bytes);
    h.commit(t);
}

TEST(Blob, SeeksInAStreamBlobAndToItsEnd) {
    BlobHarness h;
    TransactionRecord* t = h.start();
    const auto bytes = blob_bytes(3000, 5);
    const BlobId id = h.make_blob(t, {bytes}, true);
    struct Case {
        int mode;
        int32_t offset;
        uint32_t position;
    };
    BlobHandle* blob = BLOB_open(h.context(), t, id);
    uint8_t buffer[100];
    // The cases share one handle and depend on their order: the read after the seek to 2000 moves
    // the position to 2100, so the relative -5 gives 2095. Targets outside the blob are clamped:
    // -7 becomes 0, and 50 past the end becomes 3000.
    for (const Case& c :
         {Case{kBlobSeekAbsolute, 10, 10}, Case{kBlobSeekAbsolute, 2000, 2000}, Case{kBlobSeekRelative, -5, 2095},
          Case{kBlobSeekFromEnd, -100, 2900}, Case{kBlobSeekAbsolute, -7, 0}, Case{kBlobSeekFromEnd, 50, 3000}}) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.offset);
        EXPECT_EQ(BLOB_seek(blob, c.mode, c.offset), c.position);
        const uint16_t got = BLOB_get_segment(h.context(), blob, buffer, sizeof buffer);
        const size_t expected = std::min<size_t>(sizeof buffer, bytes.size() - c.position);
        ASSERT_EQ(got, expected);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + got),
                  std::vector<uint8_t>(bytes.begin() + c.position, bytes.begin() + c.position + got));
        // The flag goes with a read that gives nothing, not with reaching the last byte. From 2900
        // the read gets all 100 remaining bytes and the flag is still clear; only the read at 3000
        // sets it.
        EXPECT_EQ(bool(blob->flags & BLOBF_EOF), got == 0);
    }
    BLOB_close(h.context(), blob);

    const BlobId segmented = h.make_blob(t, {bytes});
    BlobHandle* other = BLOB_open(h.context(), t, segmented);
    // The bytes are the same as in the stream blob, but a segmented one has no seeking at all, not
    // even to a valid offset.
    EXPECT_EQ(h.error_of([&] { BLOB_seek(other, kBlobSeekAbsolute, 1); }), qel_bad_segstr_type);
    BLOB_close(h.context(), other);
    h.commit(t);
}

TEST(Blob, ABlobStoredTwiceIsCopiedAndAnotherRequestIsRefused) {
    BlobHarness h;
    TransactionRecord* t = h.start();
    const auto bytes = blob_bytes(1800, 3);
    const BlobId id = h.make_blob(t, {bytes});
    EngineRequestHead request;
    // The request must be set before the first store, because that store ties the temporary blob
    // to it. The same request may store the id again and gets a copy; a different one is refused
    // further down.
    h.context()->request = &request;
    BlobId first[2], second[2];
    h.store_with_blobs(t, 1, id, {}, first);
    h.store_with_blobs(t, 2, id, {}, second);
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(h.read_blob(t, first[0]), bytes);
    EXPECT_EQ(h.read_blob(t, second[0]), bytes);
    // A stored id assigned again is a copy as well.
    BlobId third[2];
    h.store_with_blobs(t, 3, first[0], {}, third);
    EXPECT_NE(third[0], first[0]);
    EXPECT_EQ(h.read_blob(t, third[0]), bytes);
    EngineRequestHead other;
    h.context()->request = &other;
    EXPECT_EQ(h.error_of([&] { BLOB_store(h.context(), t, id, h.relation()); }), qel_bad_segstr_id);
    // Both request heads are locals declared after the harness, so they are destroyed before it.
    // The context must not go on pointing at them.
    h.context()->request = nullptr;
    h.commit(t);
    h.expect_pages_sound();
}

TEST(Blob, BadIdsAndWrongUsesAreRefused) {
    BlobHarness h;
    TransactionRecord* t = h.start();
    TransactionRecord* u = h.start({}, true);
    BlobId open_id;
    // Stays open through the table below: its id is the case of an unclosed blob, and the put and
    // cancel after the loop show that the refused calls left it usable.
    BlobHandle* open = h.create(t, &open_id, false);
    const BlobId other_id = h.make_blob(u, {blob_bytes(10, 1)});
    const BlobId closed = h.make_blob(t, {blob_bytes(10, 1)});
    BlobId stored[2];
    h.store_with_blobs(t, 1, closed, {}, stored);
    struct Case {
        const char* what;
        std::function<void()> call;
        QEL_STATUS code;
    };
    // The lambdas capture by reference and run only inside error_of in the loop, so the ids they
    // use must be set by then. Ids that name nothing, an unclosed blob and another transaction's
    // blob share one code; the put on a stored blob and the filter have their own.
    const std::vector<Case> cases{
        {"unknown relation",
         [&] {
             BLOB_open(h.context(), t, BlobId{999, 1});
         },
         qel_bad_segstr_id},
        {"unknown temporary",
         [&] {
             BLOB_open(h.context(), t, BlobId{0, 123456789});
         },
         qel_bad_segstr_id},
        {"not closed", [&] { BLOB_open(h.context(), t, open_id); }, qel_bad_segstr_id},
        {"another transaction's", [&] { BLOB_open(h.context(), t, other_id); }, qel_bad_segstr_id},
        {"no blob record",
         [&] {
             BLOB_open(h.context(), t, BlobId{h.relation()->id, 77});
         },
         qel_bad_segstr_id},
        {"put on a stored blob",
         [&] {
             // The id is good, so the open is expected to succeed and the error to come from the
             // put: a stored blob opened by its id takes no more segments.
             BlobHandle* blob = BLOB_open(h.context(), t, stored[0]);
             BLOB_put_segment(h.context(), blob, nullptr, 0);
         },
         qel_random},
        {"a filter",
         [&] {
             const uint8_t bpb[] = {qel_bpb_version1, qel_bpb_source_type, 1, 2, qel_bpb_target_type, 1, 1};
             BlobId id;
             BLOB_create_with_bpb(h.context(), t, &id, sizeof bpb, bpb);
         },
         qel_nofilter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(h.error_of(c.call), c.code);
    }
    BLOB_put_segment(h.context(), open, nullptr, 0);
    BLOB_cancel(h.context(), open);
    // The null id opens as an empty blob.
    BlobHandle* empty = BLOB_open(h.context(), t, BlobId{});
    uint8_t byte;
    EXPECT_EQ(BLOB_get_segment(h.context(), empty, &byte, 1), 0);
    EXPECT_TRUE(empty->flags & BLOBF_EOF);
    BLOB_close(h.context(), empty);
    h.commit(u);
    h.commit(t);
}

TEST(Blob, ABlobOverTheLevelTwoLimitIsRefusedBeforeAnyPageIsTaken) {
    BlobHarness h;
    PGSP_switch_forced_writes(h.context(), 0);  // some 60000 page writes follow
    TransactionRecord* t = h.start();
    BlobId id;
    BlobHandle* blob = h.create(t, &id, true);
    // 240 pages of page numbers of 249 blob pages of 996 bytes each.
    const uint64_t limit = uint64_t{(kPage - 64) / 4} * ((kPage - 28) / 4) * (kPage - 28);
    const std::vector<uint8_t> piece(65000, 0x5a);
    uint64_t written = 0;
    // The limit is 240 * 249 * 996 = 59520960 bytes. The loop puts 915 pieces, 59475000 bytes, and
    // stops because another would pass the limit. What is left is then less than one piece, here
    // 45960 bytes, so it fits the 16-bit length of the last put.
    while (written + piece.size() <= limit) {
        BLOB_put_segment(h.context(), blob, piece.data(), static_cast<uint16_t>(piece.size()));
        written += piece.size();
    }
    // Both values are noted just before the refused put. A limit checked only after allocating
    // would move the last used page, and a partly accepted piece would change the length.
    const int32_t last = PGSP_last_used_page(h.context());
    const uint32_t length = blob->length;
    EXPECT_EQ(
        h.error_of([&] { BLOB_put_segment(h.context(), blob, piece.data(), static_cast<uint16_t>(piece.size())); }),
        qel_imp_exc);
    EXPECT_EQ(PGSP_last_used_page(h.context()), last);
    EXPECT_EQ(blob->length, length);
    // What fits still goes in, and the blob reads back whole.
    const auto rest = static_cast<uint16_t>(limit - written);
    BLOB_put_segment(h.context(), blob, piece.data(), rest);
    BLOB_close(h.context(), blob);
    EXPECT_EQ(blob->length, limit);
    BlobHandle* reader = BLOB_open(h.context(), t, id);
    // Asking for 20 bytes from 10 before the end must give 10. The blob is exactly at the limit,
    // so this read goes through the last entry of the last page of page numbers.
    BLOB_seek(reader, kBlobSeekFromEnd, -10);
    uint8_t tail[20];
    EXPECT_EQ(BLOB_get_segment(h.context(), reader, tail, sizeof tail), 10);
    BLOB_close(h.context(), reader);
    BLOB_cancel(h.context(), blob);
    h.rollback(t);
    h.expect_pages_sound();
}

TEST(Blob, RollbackLeavesNoOrphanPages) {
    BlobHarness h;
    // A committed record first, so that the relation keeps its data page.
    TransactionRecord* setup = h.start();
    BlobId kept[2];
    const int32_t kept_number = h.store_with_blobs(setup, 1, h.make_blob(setup, {blob_bytes(5000, 1)}), {}, kept);
    h.commit(setup);
    h.expect_pages_sound();
    const size_t pages_before = h.walk().in_use.size();

    TransactionRecord* t = h.start();
    // Keys 10 to 15 take blobs of 7000 to 10500 bytes, all above level 0, plus a small stream blob
    // in the second field. These hang on records, but the level-2 blob and the unclosed one after
    // them belong to the transaction alone, so undoing the records would not free their pages.
    for (int32_t key = 10; key < 16; ++key)
        h.store_with_blobs(t, key, h.make_blob(t, {blob_bytes(static_cast<size_t>(key) * 700, key)}),
                           h.make_blob(t, {blob_bytes(30, key)}, true));
    h.make_blob(t, {blob_bytes(250 * (kPage - 28), 99)}, true);  // level 2, never stored
    BlobId unclosed;
    BlobHandle* open = h.create(t, &unclosed, false);
    const auto big = blob_bytes(20000, 5);
    BLOB_put_segment(h.context(), open, big.data(), static_cast<uint16_t>(big.size()));
    // Gives the committed record a new blob. The old one must outlive this change, since the
    // rollback has to free the new blob and leave the first 5000 bytes readable.
    h.modify(t, kept_number,
             h.image(1, BLOB_store(h.context(), t, h.make_blob(t, {blob_bytes(4000, 2)}), h.relation())));
    // The level-2 blob alone takes 250 blob pages and 2 pages of page numbers. Without this check,
    // equal counts after the rollback could also mean that nothing had been allocated.
    EXPECT_GT(h.walk().in_use.size(), pages_before + 250);
    h.rollback(t);

    h.expect_pages_sound();
    EXPECT_EQ(h.walk().in_use.size(), pages_before);
    TransactionRecord* reader = h.start();
    EXPECT_EQ(h.read_blob(reader, h.ids_of(reader, kept_number)[0]), blob_bytes(5000, 1));
    h.commit(reader);
}

// A record whose field takes a blob reaches the disk only after the blob's
// record: otherwise a crash could leave a record naming a blob line never
// written, which another blob may later take.
TEST(Blob, ARecordIsWrittenOnlyAfterTheBlobRecordsItsFieldsTook) {
    // In the first two cases the field takes a temporary blob of the same transaction; in the
    // third it takes the id of a committed one, which is copied to a new blob. The write order has
    // to hold on all three paths.
    enum class Change { store, modify, store_stored_id };
    for (const Change change : {Change::store, Change::modify, Change::store_stored_id}) {
        SCOPED_TRACE(static_cast<int>(change));
        BlobHarness h;
        // A committed record first, so that the relation's data page is
        // there and the new blob record goes to a page of its own.
        int32_t number = h.store_committed(h.image(1, {}));
        BlobId source;
        if (change == Change::store_stored_id) {
            TransactionRecord* writer = h.start();
            BlobId ids[2];
            h.store_with_blobs(writer, 9, h.make_blob(writer, {blob_bytes(kPage - 66, 4)}), {}, ids);
            h.commit(writer);
            source = ids[0];
        }
        TransactionRecord* t = h.start();
        // A level-0 blob of nearly a page: its record cannot share a page
        // with the record that takes it.
        if (change != Change::store_stored_id)
            source = h.make_blob(t, {blob_bytes(kPage - 66, 5)});
        RecordBuffer* record = h.buffer(h.image(2, {}));
        ValueDescriptor from;
        from.dtype = DT_BLOB;
        from.length = sizeof(BlobId);
        from.address = reinterpret_cast<uint8_t*>(&source);
        ValueDescriptor to = from;
        to.address = record->data() + test::kBlobFieldOffset[0];
        test::Statement statement(h.context_of(t), t);
        EngineContext* in = h.context_of(t);
        in->transaction = t;  // the assignment stores under it
        // Clears the transaction if the assignment throws. On the normal path the guard is
        // dismissed and the line after it does the clearing.
        auto no_transaction = make_scope_guard([&] { in->transaction = nullptr; });
        BLOB_assign_field(in, from, to, h.relation(), record, 1);
        no_transaction.dismiss();
        in->transaction = nullptr;
        // The assignment notes on the record what must be written before it, as the record has not
        // been put on a page yet. REC_store or REC_modify uses the note up, which the null check
        // after the change confirms.
        ASSERT_NE(record->precedence, nullptr);
        BlobId stored;
        // The field lies at a byte offset in the buffer, so the id is copied out instead of being
        // read through a cast pointer. It is the stored blob's id, no longer the one in source.
        std::memcpy(&stored, to.address, sizeof stored);
        int32_t record_page = 0;
        // A modify keeps the record's number, and the page comes from the version fetched before
        // it; a store learns both from access after the call.
        if (change == Change::modify) {
            RecordAccess current = h.fetch(t, number);
            RecordAccess replacement;
            replacement.relation = h.relation();
            replacement.record = record;
            REC_modify(h.context_of(t), &current, &replacement, t);
            record_page = current.page;
        } else {
            RecordAccess access;
            access.relation = h.relation();
            access.record = record;
            REC_store(h.context_of(t), &access, t);
            number = access.number;
            record_page = access.page;
        }
        statement.done();
        EXPECT_EQ(record->precedence, nullptr);  // used up by the change
        const int32_t blob_page = blob_record_page(h, stored);
        ASSERT_NE(blob_page, 0);
        // The two records must be on different pages, because there is no write order to observe
        // within one page.
        ASSERT_NE(blob_page, record_page);
        // Still to be written: the order is what keeps the record behind it.
        ASSERT_TRUE(PCACHE_find_buffer(h.db()->page_cache, blob_page)->flags & BUF_DIRTY);
        EXPECT_TRUE(written_after(h.db()->page_cache, record_page, blob_page));
        h.commit(t);
        TransactionRecord* reader = h.start();
        EXPECT_EQ(h.ids_of(reader, number)[0], stored);
        EXPECT_EQ(h.read_blob(reader, stored), blob_bytes(kPage - 66, change == Change::store_stored_id ? 4 : 5));
        h.commit(reader);
    }
}

// A page of page numbers damaged on the way to disk: the numbers it lists
// are never read as blob pages nor freed; reading or deleting the blob is a
// corruption error naming that page, and the space maps stay as they were.
TEST(Blob, ADamagedPageOfPageNumbersIsCorruptionAndFreesNothing) {
    struct Damage {
        const char* what;
        int32_t entry;       // written over the first entry (0: keep it)
        bool clear_pointer;  // the page no longer says it lists page numbers
    };
    // The entries fail for different reasons. Page 1 exists and is in use, so a range check alone
    // would let it through and a delete would then free a space map. The last case keeps its
    // numbers valid and changes only the page's own flag.
    const Damage damages[] = {
        {"negative page", -7, false},
        {"the header page's neighbour, a space map", 1, false},
        {"beyond the pages in use", 1 << 30, false},
        {"not a page of page numbers", 0, true},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        BlobHarness h;
        TransactionRecord* t = h.start();
        const size_t bytes = 250 * (kPage - 28);  // level 2, two pages of page numbers
        BlobId id = h.make_blob(t, {blob_bytes(bytes, 12)}, true);
        BlobId stored[2];
        h.store_with_blobs(t, 1, id, {}, stored);
        h.commit(t);

        TransactionRecord* reader = h.start();
        BlobHandle* blob = BLOB_open(h.context(), reader, stored[0]);
        ASSERT_EQ(blob->level, 2);
        // At level 2 the handle's page vector lists pages of page numbers, so entry 0 is the page
        // that holds the numbers of the first 249 blob pages.
        const int32_t pointer_page = DPG_page_vector_get(blob->pages, 0);
        BLOB_close(h.context(), blob);
        {
            PageGuard guard(h.context(), pointer_page);
            auto* page = reinterpret_cast<BlobPage*>(guard.fetch(kPcacheLevelWrite, PT_BLOB));
            // The page is marked as changed before it is altered, while it is held at write level.
            // The guard is released at the end of the block, before the blob is opened again.
            PCACHE_mark_page(h.context(), guard.window());
            if (damage.entry)
                std::memcpy(reinterpret_cast<uint8_t*>(page) + kBlobPageHeaderSize, &damage.entry, 4);
            if (damage.clear_pointer)
                page->page.page_flags = static_cast<uint8_t>(page->page.page_flags & ~kBlobPointerPage);
            guard.release();
        }
        // A gtest ASSERT returns from the function around it, which must return void; here it
        // leaves only the lambda, and the test goes on. Calling rfind with position 0 can match
        // only at the start, so it tests for a prefix.
        const auto expect_damage = [&](const std::function<void()>& call, const std::string& named) {
            ASSERT_EQ(h.error_of(call), qel_db_corrupt);
            ASSERT_EQ(h.status()[2], STATUS_ARG_STRING);
            const std::string text = reinterpret_cast<const char*>(h.status()[3]);
            EXPECT_EQ(text.rfind(named, 0), 0u) << text;
        };
        const std::string on_list = "page " + std::to_string(pointer_page) + ": blob page list";
        // A read of a page beyond the file is refused by the read itself.
        expect_damage([&] { h.read_blob(reader, stored[0]); },
                      damage.entry == 1 << 30 ? "page " + std::to_string(damage.entry) + ": page beyond" : on_list);
        h.commit(reader);

        // Taken after the reader's commit, so that only the delete can account for a difference.
        const std::set<int32_t> in_use = h.walk().in_use;
        // The delete names the list page in all four cases, even for 1 << 30, where the read named
        // the listed page. Sound entries on the same list must stay in use too, so the refusal has
        // to come before the first page is freed.
        expect_damage([&] { BLOB_delete_by_id(h.context(), stored[0], 0, h.relation()); }, on_list);
        EXPECT_EQ(h.walk().in_use, in_use);
    }
}
