// blob_writers_test.cpp: a stored blob opens only for a reader that sees
// the transaction that stored it; ids naming no blob record are invalid;
// the client's open asks for read access on the blob's relation; the
// writers' list lets go of what every transaction sees committed.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_services.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/blobs/blob_writers.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/data_page_format.h"
#include "tests/engine/storage/blobs/blob_fixture.h"

using namespace Kolvane;
using Kolvane::test::blob_bytes;
using Kolvane::test::BlobHarness;
using Kolvane::test::Statement;

namespace {

const std::vector<uint8_t> kSnapshot{qel_tpb_version3, qel_tpb_concurrency};
const std::vector<uint8_t> kReadCommitted{qel_tpb_version3, qel_tpb_read_committed};
const std::vector<uint8_t> kRecordVersion{qel_tpb_version3, qel_tpb_read_committed, qel_tpb_record_version};
const std::vector<uint8_t> kNoAutoUndo{qel_tpb_version3, qel_tpb_no_auto_undo};

// A level-0 and a level-1 blob, as a record of transaction t takes them.
struct StoredPair {
    BlobId ids[2];
    std::vector<uint8_t> bytes[2];
};

StoredPair store_pair(BlobHarness& h, TransactionRecord* t, int32_t key, uint32_t seed) {
    StoredPair pair;
    pair.bytes[0] = blob_bytes(40, seed);
    pair.bytes[1] = blob_bytes(3000, seed + 1);
    h.store_with_blobs(t, key, h.make_blob(t, {pair.bytes[0]}), h.make_blob(t, {pair.bytes[1]}), pair.ids);
    return pair;
}

// Opening id as transaction t -> the primary code (0: it opened, and then
// its bytes are in *bytes).
QEL_STATUS open_as(BlobHarness& h, TransactionRecord* t, const BlobId& id, std::vector<uint8_t>* bytes = nullptr) {
    std::vector<uint8_t> read;
    const QEL_STATUS code = h.error_of([&] { read = h.read_blob(t, id); });
    if (bytes)
        *bytes = read;
    return code;
}

void expect_pair_refused(BlobHarness& h, TransactionRecord* t, const StoredPair& pair) {
    for (const BlobId& id : pair.ids)
        EXPECT_EQ(open_as(h, t, id), qel_bad_segstr_id) << "blob " << id.number;
}

void expect_pair_read(BlobHarness& h, TransactionRecord* t, const StoredPair& pair) {
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> bytes;
        EXPECT_EQ(open_as(h, t, pair.ids[i], &bytes), 0) << "blob " << pair.ids[i].number;
        EXPECT_EQ(bytes, pair.bytes[i]);
    }
}

}  // namespace

// The fault: a second attachment read another's uncommitted blob by
// guessing its id.  Each kind of reader, in either attachment, is refused
// while the writer runs; after the commit a snapshot taken before it still
// is, a read-committed reader is not, and any reader started later is not.
TEST(BlobWriters, AReaderOpensAStoredBlobOnlyWhenItSeesItsWriter) {
    struct Reader {
        const char* what;
        std::vector<uint8_t> tpb;
        bool other_attachment;
        bool sees_commit;  // started before the commit, sees it once made
    };
    const std::vector<Reader> readers{
        {"snapshot, another attachment", kSnapshot, true, false},
        {"snapshot, the writer's attachment", kSnapshot, false, false},
        {"read committed, another attachment", kReadCommitted, true, true},
        {"read committed record version, another attachment", kRecordVersion, true, true},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.what);
        BlobHarness h;
        TransactionRecord* writer = h.start();
        const StoredPair pair = store_pair(h, writer, 1, 7);
        TransactionRecord* early = h.start(reader.tpb, reader.other_attachment);
        expect_pair_refused(h, early, pair);
        expect_pair_read(h, writer, pair);
        h.commit(writer);
        if (reader.sees_commit)
            expect_pair_read(h, early, pair);
        else
            expect_pair_refused(h, early, pair);
        TransactionRecord* late = h.start(reader.tpb, reader.other_attachment);
        expect_pair_read(h, late, pair);
        h.commit(late);
        h.commit(early);
        h.expect_pages_sound();
    }
}

// A rollback that undoes the store deletes the blob record; one that cannot
// undo (no transaction-level savepoint) leaves the writer dead and the
// record on its page: either way the id is invalid for everyone.
TEST(BlobWriters, ARolledBackWritersBlobIsInvalid) {
    struct Case {
        const char* what;
        std::vector<uint8_t> tpb;
        bool record_stays;
    };
    const std::vector<Case> cases{
        {"undone", {}, false},
        {"left dead", kNoAutoUndo, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlobHarness h;
        TransactionRecord* writer = h.start(c.tpb);
        const StoredPair pair = store_pair(h, writer, 1, 11);
        TransactionRecord* early = h.start(kReadCommitted, true);
        h.rollback(writer);
        for (const BlobId& id : pair.ids)
            EXPECT_EQ(h.blob_exists(id), c.record_stays);
        expect_pair_refused(h, early, pair);
        TransactionRecord* late = h.start({}, true);
        expect_pair_refused(h, late, pair);
        TransactionRecord* same = h.start();
        expect_pair_refused(h, same, pair);
        h.commit(same);
        h.commit(late);
        h.commit(early);
    }
}

// A retaining commit moves the writer to a new number: what it stored under
// the old one stays its own and is committed for readers started after.
TEST(BlobWriters, ARetainingCommitKeepsTheWritersBlobsItsOwn) {
    BlobHarness h;
    TransactionRecord* writer = h.start();
    const StoredPair before = store_pair(h, writer, 1, 21);
    TransactionRecord* early = h.start(kSnapshot, true);
    const int32_t old_number = writer->number;
    TRN_commit(h.context(), writer, true);
    ASSERT_NE(writer->number, old_number);
    expect_pair_read(h, writer, before);
    expect_pair_refused(h, early, before);
    TransactionRecord* late = h.start(kSnapshot, true);
    expect_pair_read(h, late, before);
    const StoredPair after = store_pair(h, writer, 2, 23);
    expect_pair_read(h, writer, after);
    expect_pair_refused(h, late, after);
    h.commit(late);
    h.commit(early);
    h.commit(writer);
}

// Ids a client can make up: each names no blob record, and each is the
// invalid-id error, never a crash or a read of something else.
TEST(BlobWriters, ForgedIdsNamingNoBlobRecordAreInvalid) {
    BlobHarness h;
    TransactionRecord* setup = h.start();
    const StoredPair pair = store_pair(h, setup, 1, 31);
    const int32_t plain = h.store(setup, h.image(2, {}));
    h.commit(setup);
    const uint32_t per_page = h.db()->records_per_page;
    const uint32_t per_pointer_page = per_page * h.db()->pages_per_pointer_page;
    const uint32_t relation = h.relation()->id;
    ASSERT_LT(static_cast<uint32_t>(plain) + 1, per_page);  // the page's last line stays empty
    struct Case {
        const char* what;
        BlobId id;
    };
    const std::vector<Case> cases{
        {"an ordinary record", {relation, static_cast<uint32_t>(plain)}},
        {"an empty line of a page in use", {relation, per_page - 1}},
        {"a page the relation does not have", {relation, per_page + 3}},
        {"a pointer page the relation does not have", {relation, 3 * per_pointer_page + 1}},
        {"the highest record number", {relation, 0x7fffffffu}},
        {"a number above the highest", {relation, 0x80000000u}},
        {"the largest number", {relation, 0xffffffffu}},
        {"an unknown relation", {999, pair.ids[0].number}},
        {"the largest relation id", {0xffffffffu, pair.ids[0].number}},
    };
    TransactionRecord* reader = h.start({}, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(open_as(h, reader, c.id), qel_bad_segstr_id);
        EXPECT_EQ(h.error_of([&] { BLOB_open_for_client(h.other(), reader, c.id, 0, nullptr); }), qel_bad_segstr_id);
    }
    expect_pair_read(h, reader, pair);
    h.commit(reader);
    h.expect_pages_sound();
}

// A blob record that is there but flagged damaged is the missing-blob
// message, or an empty blob where the database tolerates missing blobs
// (which reads an id naming no blob record as empty too).
TEST(BlobWriters, ADamagedBlobRecordIsMessage194OrEmptyWhenTolerated) {
    BlobHarness h;
    TransactionRecord* setup = h.start();
    const StoredPair pair = store_pair(h, setup, 1, 41);
    h.commit(setup);
    {
        BlobDescriptor stored;
        stored.relation = h.relation();
        DPG_get_blob(h.context(), &stored, static_cast<int32_t>(pair.ids[0].number), false, 0);
        ASSERT_NE(stored.record_page, 0);
        PageGuard page(h.context(), stored.record_page);
        auto* data = reinterpret_cast<RecordPage*>(page.fetch(kPcacheLevelWrite, PT_DATA));
        PCACHE_mark_page(h.context(), page.window());
        const RecordPageLine line = data->lines()[pair.ids[0].number % h.db()->records_per_page];
        reinterpret_cast<StoredBlobHeader*>(page.page() + line.offset)->flags |= RECF_DAMAGED;
        page.release();
    }
    TransactionRecord* reader = h.start();
    EXPECT_EQ(open_as(h, reader, pair.ids[0]), qel_random);
    h.db()->flags |= DBB_damaged_tolerated;
    auto intolerant = make_scope_guard([&] { h.db()->flags &= ~DBB_damaged_tolerated; });
    for (const BlobId& id : {pair.ids[0], BlobId{h.relation()->id, h.db()->records_per_page - 1u}}) {
        BlobHandle* blob = BLOB_open(h.context(), reader, id);
        EXPECT_TRUE(blob->flags & BLOBF_MISSING);
        uint8_t byte = 0;
        EXPECT_EQ(BLOB_get_segment(h.context(), blob, &byte, 1), 0);
        EXPECT_TRUE(blob->flags & BLOBF_EOF);
        BLOB_close(h.context(), blob);
    }
    std::vector<uint8_t> bytes;
    EXPECT_EQ(open_as(h, reader, pair.ids[1], &bytes), 0);
    EXPECT_EQ(bytes, pair.bytes[1]);
    h.commit(reader);
}

// The writers' list: a snapshot that cannot see a commit keeps its writer
// listed however many transactions come and go meanwhile; once no running
// transaction needs them, the sets of committed writers go.
TEST(BlobWriters, CommittedWritersAreForgottenOnlyOnceEverySnapshotSeesThem) {
    BlobHarness h;
    TransactionRecord* writer = h.start();
    const StoredPair pair = store_pair(h, writer, 1, 51);
    TransactionRecord* snapshot = h.start(kSnapshot, true);
    h.commit(writer);
    std::vector<StoredPair> later;
    for (int32_t key = 10; key < 16; ++key) {
        TransactionRecord* other = h.start();
        later.push_back(store_pair(h, other, key, static_cast<uint32_t>(key)));
        h.commit(other);
        expect_pair_refused(h, snapshot, pair);
    }
    EXPECT_EQ(BLOB_writer_set_count(h.db()), 7u);
    h.commit(snapshot);
    TransactionRecord* last = h.start();
    const StoredPair newest = store_pair(h, last, 20, 61);
    EXPECT_EQ(BLOB_writer_set_count(h.db()), 1u);
    TransactionRecord* reader = h.start({}, true);
    expect_pair_read(h, reader, pair);
    for (const StoredPair& each : later)
        expect_pair_read(h, reader, each);
    expect_pair_refused(h, reader, newest);
    h.commit(reader);
    h.commit(last);
}

// A blob record undone with its statement frees its line; a blob another
// transaction stores there later is that transaction's, not the first
// one's (which still runs).  The second writer stored a blob before the
// first did, so that a number left in the first one's set would be met
// first.
TEST(BlobWriters, ALineFreedByAnUndoneBlobBelongsToTheNextWriter) {
    BlobHarness h;
    TransactionRecord* second = h.start({}, true);
    const StoredPair earlier = store_pair(h, second, 1, 70);
    TransactionRecord* first = h.start();
    BlobId undone;
    {
        Statement statement(h.context(), first);
        undone = BLOB_store(h.context(), first, h.make_blob(first, {blob_bytes(30, 71)}), h.relation());
        h.raw_store(first, h.image(1, undone));
        statement.fail();
    }
    ASSERT_FALSE(h.blob_exists(undone));
    const auto bytes = blob_bytes(30, 72);
    BlobId taken[2];
    h.store_with_blobs(second, 2, h.make_blob(second, {bytes}), {}, taken);
    ASSERT_EQ(taken[0], undone);
    h.commit(second);
    TransactionRecord* reader = h.start({}, true);
    std::vector<uint8_t> read;
    EXPECT_EQ(open_as(h, reader, taken[0], &read), 0);
    EXPECT_EQ(read, bytes);
    expect_pair_read(h, reader, earlier);
    h.commit(reader);
    h.commit(first);
}

namespace {

// The entry layer's access check as the client's open meets it: the class
// looked up by name, each demand noted, read refused on one relation.
struct AccessLog {
    static inline std::vector<std::string> lookups;
    static inline std::vector<std::string> demands;
    static inline std::string refused;

    static SecurityClass* lookup(EngineContext*, const char* name) {
        lookups.emplace_back(name ? name : "(none)");
        return nullptr;
    }
    static void demand(EngineContext*, const SecurityClass*, RelationBlock*, const char*, const char*, uint16_t mask,
                       const char* kind, const char* name) {
        demands.push_back(std::to_string(mask) + " " + kind + " " + name);
        if (refused == name)
            ERRS_post_error(qel_no_priv, {STATUS_ARG_STRING, STATUS_word("read"), STATUS_ARG_STRING, STATUS_word(kind),
                                          STATUS_ARG_STRING, STATUS_word(name)});
    }
};

}  // namespace

// The client's open asks for read access on the id's relation before it
// reads anything; opens of ids the engine read from records do not (their
// access was checked where the record was read, with a view's or a
// procedure's rights).
TEST(BlobWriters, TheClientsOpenDemandsReadAccessOnTheBlobsRelation) {
    BlobHarness h;
    char name[] = "SECRET";
    const RelationBlock saved_relation = *h.relation();
    h.relation()->name = name;
    h.relation()->name_length = 6;
    h.relation()->security_class = "SQL$SECRET";
    const EngineServices saved = ENGSVC_installed();
    auto restore = make_scope_guard([&] {
        ENGSVC_install(&saved);
        h.relation()->name = saved_relation.name;
        h.relation()->name_length = saved_relation.name_length;
        h.relation()->security_class = saved_relation.security_class;
    });
    EngineServices services = saved;
    services.lookup_security_class = &AccessLog::lookup;
    services.demand_access = &AccessLog::demand;
    ENGSVC_install(&services);
    AccessLog::lookups.clear();
    AccessLog::demands.clear();

    TransactionRecord* setup = h.start();
    const StoredPair pair = store_pair(h, setup, 1, 81);
    h.commit(setup);
    TransactionRecord* reader = h.start({}, true);
    const auto client_read = [&](const BlobId& id) {
        BlobHandle* blob = BLOB_open_for_client(h.other(), reader, id, 0, nullptr);
        std::vector<uint8_t> bytes(pair.bytes[0].size() + 1);
        bytes.resize(BLOB_read_all(h.other(), blob, bytes.data(), static_cast<uint32_t>(bytes.size())));
        return bytes;
    };

    AccessLog::refused = "SECRET";
    EXPECT_EQ(h.error_of([&] { client_read(pair.ids[0]); }), qel_no_priv);
    EXPECT_EQ(AccessLog::lookups, std::vector<std::string>{"SQL$SECRET"});
    EXPECT_EQ(AccessLog::demands, std::vector<std::string>{"1 TABLE SECRET"});
    // The engine's own open of the same id asks nothing.
    expect_pair_read(h, reader, pair);
    EXPECT_EQ(AccessLog::demands.size(), 1u);
    // Unknown relations and temporary blobs ask nothing either.
    EXPECT_EQ(h.error_of([&] { client_read(BlobId{999, pair.ids[0].number}); }), qel_bad_segstr_id);
    const auto own = blob_bytes(20, 82);
    EXPECT_EQ(client_read(h.make_blob(reader, {own})), own);
    EXPECT_EQ(AccessLog::demands.size(), 1u);

    AccessLog::refused.clear();
    EXPECT_EQ(client_read(pair.ids[0]), pair.bytes[0]);
    EXPECT_EQ(AccessLog::demands.size(), 2u);
    // Granted access does not make an invisible blob readable.
    TransactionRecord* writer = h.start();
    const StoredPair running = store_pair(h, writer, 2, 83);
    EXPECT_EQ(h.error_of([&] { client_read(running.ids[0]); }), qel_bad_segstr_id);
    h.commit(writer);
    h.commit(reader);
}
