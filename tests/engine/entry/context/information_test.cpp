// information_test.cpp: the replies of the information calls: the cluster
// writer's limits (nothing past the caller's buffer), the database items
// over a new database, request states, messages and access paths, and the
// transaction and blob items, also through their entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/entry/context/engine_handles.h"
#include "engine/entry/context/information.h"
#include "engine/entry/context/information_entries.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/page_header.h"
#include "engine/storage/versions/version_data.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"

using namespace Kolvane;
using Kolvane::test::Bytes;
using Kolvane::test::operator+;

namespace {

// One cluster of a reply.
struct Cluster {
    // The first byte of a cluster; the two length bytes after it are not kept, since value knows
    // its size.
    uint8_t item;
    Bytes value;
};

// The clusters of a complete reply (ending with item 1) or, with cut set,
// of one ended by item 2.
std::vector<Cluster> clusters_of(const Bytes& reply, bool* cut = nullptr) {
    std::vector<Cluster> result;
    size_t i = 0;
    // Stops at either end marker or at the end of the buffer. The bytes behind a marker are unused
    // space and must not be read as clusters.
    while (i < reply.size() && reply[i] != kInfoEnd && reply[i] != kInfoTruncated) {
        // The length is two bytes, low byte first. A cluster starting 3, 5, 0 has a 5-byte value,
        // and the next one begins 3 + 5 = 8 bytes on.
        const size_t length = reply[i + 1] | reply[i + 2] << 8;
        result.push_back({reply[i], Bytes(reply.begin() + i + 3, reply.begin() + i + 3 + length)});
        i += 3 + length;
    }
    if (cut)
        *cut = i < reply.size() && reply[i] == kInfoTruncated;
    return result;
}

// Reads four bytes, low byte first: {0, 4, 0, 0} gives 1024. The value must have at least four
// bytes. The top byte is widened to unsigned before the shift so that it does not run into the
// sign bit of an int.
int32_t int_of(const Bytes& value) {
    return static_cast<int32_t>(value[0] | value[1] << 8 | value[2] << 16 | static_cast<uint32_t>(value[3]) << 24);
}

// Each test gets a newly created database, and the helpers call INFO_database directly with the
// fixture's context, without going through handles.
class Information : public test::NewDatabaseTest {
protected:
    Information() { EXPECT_EQ(create(), 0); }

    Bytes database_reply(const Bytes& items, size_t size = 1024, int* result = nullptr) {
        Bytes reply(size);
        const int complete = INFO_database(context(), items.data(), items.size(), reply.data(), reply.size());
        if (result)
            *result = complete;
        // Returns the whole buffer and not just the part used, so callers have to go by the end
        // marker.
        return reply;
    }
    // For items whose reply is one integer cluster. A reply without clusters makes at(0) throw,
    // which fails the test instead of reading past the vector.
    int32_t database_int(uint8_t item) {
        const std::vector<Cluster> reply = clusters_of(database_reply({item}));
        EXPECT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply.at(0).item, item);
        return int_of(reply.at(0).value);
    }
};

// In {4, 1, 14} the 1 ends the list, so item 14 gets no cluster although the buffer has plenty of
// room.
TEST_F(Information, AnItemOneEndsTheListAndAnUnknownItemSaysSo) {
    int complete = 0;
    const Bytes reply = database_reply({4, 1, 14}, 1024, &complete);
    EXPECT_EQ(complete, 1);
    const std::vector<Cluster> clusters = clusters_of(reply);
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].item, 4);
    // Three header bytes plus the value is where a second cluster would begin; the end marker must
    // be there.
    EXPECT_EQ(reply[3 + clusters[0].value.size()], kInfoEnd);

    const Bytes unknown = database_reply({99});
    // An unknown item is answered by a cluster of item 3 with length 5: the item asked for, 99,
    // and a four-byte code with its low byte first. The closing 1 shows that the reply still
    // counts as complete.
    EXPECT_EQ(Bytes(unknown.begin(), unknown.begin() + 9), (Bytes{3, 5, 0, 99, 0x15, 0x00, 0x00, 0x14, 1}));
}

TEST_F(Information, AClusterNeedsMoreThanItsSizeAndFourBytes) {
    // Item 14's value is 4 bytes: a buffer of 4 + 4 gives item 2, one more
    // byte the cluster and item 1.
    int complete = 1;
    Bytes reply = database_reply({14}, 8, &complete);
    // The cluster takes 3 + 4 = 7 bytes and the end marker one more, which would just fill 8. The
    // writer still refuses, because the buffer must be larger than 4 + 4.
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(reply[0], kInfoTruncated);
    reply = database_reply({14}, 9, &complete);
    EXPECT_EQ(complete, 1);
    // With 9 bytes the cluster fills indexes 0 to 6 and the marker follows at 7, leaving one byte
    // unused.
    EXPECT_EQ(reply[7], kInfoEnd);
}

TEST_F(Information, TinyBuffersGetNothingPastTheirEnd) {
    for (size_t size = 0; size <= 3; ++size) {
        for (const Bytes& items : {Bytes{14}, Bytes{}, Bytes{99}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(items.size()) + " items");
            // Eight guard bytes lie on each side of the buffer, hence size + 16 and the start at
            // 8. At size 0 the two guards touch, and any write at all shows up.
            Bytes area(size + 16, 0xEE);
            uint8_t* buffer = area.data() + 8;
            INFO_database(context(), items.data(), items.size(), buffer, size);
            for (size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(area[i], 0xEE);
                EXPECT_EQ(area[8 + size + i], 0xEE);
            }
            // Up to three bytes cannot hold a cluster, so a buffer with at least one byte reports
            // the cut in its first. An empty item list is left out, as it has nothing to cut.
            if (size && !items.empty()) {
                EXPECT_EQ(buffer[0], kInfoTruncated);
            }
        }
    }
    // The writer alone, at and past the end.
    uint8_t byte = 0xEE;
    // With the position already at the end the writer returns null and does not even store the
    // truncation marker, because there is no byte for it.
    EXPECT_EQ(INFO_append_cluster(4, 0, nullptr, &byte, &byte), nullptr);
    EXPECT_EQ(byte, 0xEE);
}

TEST_F(Information, NamesAreCutTo255) {
    // Longer than one length byte can express, so the name has to be cut or its length would wrap.
    const std::string long_name(300, 'n');
    context()->attachment->database_file_name = META_counted_copy(context(), long_name);
    const std::vector<Cluster> reply = clusters_of(database_reply({4}));
    ASSERT_EQ(reply.size(), 1u);
    const Bytes& value = reply[0].value;
    EXPECT_EQ(value[0], 2);
    EXPECT_EQ(value[1], 255);
    EXPECT_EQ(std::string(value.begin() + 2, value.begin() + 2 + 255), std::string(255, 'n'));
    // The name's length is at 1 and its 255 characters at 2 to 256, so the next length byte is at
    // 257. The host name varies by machine, so its own length byte is used to check the total.
    const size_t host = value[2 + 255];
    EXPECT_EQ(value.size(), 2 + 255 + 1 + host);
}

TEST_F(Information, TheFixedFiguresOfTheDatabase) {
    struct Case {
        uint8_t item;
        int32_t value;
    };
    // Item 32 is compared with the database record, so a new structure version needs no change
    // here.
    const Case cases[] = {
        {14, 1024}, {31, 20000}, {32, db()->ods_major}, {102, 14}, {108, 4}, {61, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.item));
        EXPECT_EQ(database_int(c.item), c.value);
    }
    // These values are not four-byte integers, so they are compared as raw bytes and not through
    // int_of.
    const std::vector<Cluster> implementation = clusters_of(database_reply({11, 13, 62}));
    ASSERT_EQ(implementation.size(), 3u);
    EXPECT_EQ(implementation[0].value, (Bytes{1, 50, 1}));
    EXPECT_EQ(implementation[1].value, (Bytes{1, 6}));
    EXPECT_EQ(implementation[2].value, (Bytes{3}));
    // The memory figures saturate at 2^31 - 1.
    const int64_t before = db()->current_memory;
    // The low 32 bits of 2^40 are all zero, so plain truncation would report 0 where the cap gives
    // INT32_MAX.
    db()->current_memory = int64_t{1} << 40;
    EXPECT_EQ(database_int(17), INT32_MAX);
    // The altered figure is the live counter of the database, so it is put back for whatever the
    // fixture still does with it.
    db()->current_memory = before;
}

TEST_F(Information, LimboListingWithoutLimboGivesNothingAndEndsItsTransaction) {
    // Stays open across the call to tell the caller's transaction apart from the one the listing
    // starts for itself.
    TransactionRecord* open = harness_.start();
    const Bytes reply = database_reply({16, 109});
    const std::vector<Cluster> clusters = clusters_of(reply);
    // No limbo transaction; the open one is listed as active.
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].item, 109);
    EXPECT_EQ(int_of(clusters[0].value), open->number);
    // The listing's own transaction is gone: only the open one is left.
    int transactions = 0;
    // Counts by walking the attachment's list: a listing transaction that was not ended would make
    // this 2.
    for (TransactionRecord* t = context()->attachment->transactions; t; t = t->next)
        ++transactions;
    EXPECT_EQ(transactions, 1);
    TRN_commit(context(), open, false);
}

TEST_F(Information, TheHeaderItemsAreTheCachesHeaderAndChangeNothing) {
    // Commits whose header is not written yet: the cache holds newer values
    // than the file.
    for (int i = 0; i < 3; ++i)
        TRN_commit(context(), harness_.start(), false);
    // Noted before the call, to show at the end that answering from the header does not write back
    // into the record.
    const int32_t record_next = db()->next_transaction;
    PageGuard guard(context(), 0);
    const auto* header = reinterpret_cast<const HeaderPage*>(guard.fetch(kPcacheLevelRead, PT_HEADER));
    // A copy, so the page can be released before the information call and the comparison does not
    // depend on the guard.
    const HeaderPage cached = *header;
    guard.release();

    // Clusters come back in the order of the items asked for, so the indexes below follow this
    // list.
    const std::vector<Cluster> reply = clusters_of(database_reply({104, 105, 106, 107, 52}));
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(int_of(reply[0].value), cached.oldest_interesting);
    EXPECT_EQ(int_of(reply[1].value), cached.oldest_active);
    EXPECT_EQ(int_of(reply[2].value), cached.oldest_snapshot);
    EXPECT_EQ(int_of(reply[3].value), cached.next_transaction);
    // The flag is reported as one byte holding 0 or 1, not as the raw header bit.
    EXPECT_EQ(reply[4].value, (Bytes{static_cast<uint8_t>((cached.flags & HDR_FORCE_WRITE) ? 1 : 0)}));
    EXPECT_EQ(db()->next_transaction, record_next) << "the database record is left alone";
}

TEST_F(Information, RelationCountersGiveTheFirst42InRelationOrder) {
    std::vector<int64_t> inserts(60, 0);
    // Relations 5 to 59 get a count, 55 in all and so more than the 42 reported. Relations 0 to 4
    // stay at zero and must be left out.
    for (size_t id = 5; id < inserts.size(); ++id)
        inserts[id] = static_cast<int64_t>(id * 10);
    RecordOperationCounters counters;
    counters.counts[kRecCountInsert] = inserts.data();
    counters.length[kRecCountInsert] = static_cast<uint32_t>(inserts.size());
    RecordOperationCounters* before = context()->attachment->operation_counters;
    // The attachment points at a local object during the call, so the old pointer has to return
    // before this scope ends.
    context()->attachment->operation_counters = &counters;
    const std::vector<Cluster> reply = clusters_of(database_reply({25, 23}));
    context()->attachment->operation_counters = before;

    ASSERT_EQ(reply.size(), 2u);
    const Bytes& value = reply[0].value;
    // An entry takes 6 bytes, two for the relation id and four for the count, which makes 252
    // bytes for 42 entries.
    ASSERT_EQ(value.size(), 42u * 6);
    for (size_t entry = 0; entry < 42; ++entry) {
        // The first entry is relation 5 with 50 and the last is relation 46 with 460, so ids
        // follow on without gaps from the first nonzero count.
        const size_t id = 5 + entry;
        EXPECT_EQ(value[entry * 6] | value[entry * 6 + 1] << 8, static_cast<int>(id));
        EXPECT_EQ(int_of(Bytes(value.begin() + entry * 6 + 2, value.begin() + entry * 6 + 6)), int32_t(id * 10));
    }
    // The item still gets its cluster, with length 0, unlike the limbo listing, which gives none.
    EXPECT_TRUE(reply[1].value.empty()) << "no sequential reads were counted";
}

// ---- requests ----

class RequestInformation : public Information {
protected:
    std::vector<Cluster> request_reply(KEX_REQ* request, const Bytes& items) {
        Bytes reply(2048);
        // The buffer is large enough for the replies asked for here, so anything but a complete
        // one is a failure.
        EXPECT_EQ(INFO_request(context(), request, items.data(), items.size(), reply.data(), reply.size()), 1);
        return clusters_of(reply);
    }
    // Declares message 0 with a single long and sends the count of RDB$RELATIONS in it, so a
    // started request stops at the send.
    Bytes count_blr() {
        return Bytes{blr_version5, blr_begin, blr_message,    0,         1,       0, blr_long,    0,
                     blr_send,     0,         blr_assignment, blr_count, blr_rse, 1, blr_relation} +
               test::name_bytes("RDB$RELATIONS") + Bytes{0, blr_end, blr_parameter, 0, 0, 0, blr_end, blr_eoc};
    }
};

TEST_F(RequestInformation, StatesAndTheMessageOfAnExchange) {
    KEX_REQ* sender = compile(count_blr());
    std::vector<Cluster> idle = request_reply(sender, {8, 9, 10});
    ASSERT_EQ(idle.size(), 3u);
    // Compiled but not started gives state 3. Without a message being exchanged, items 9 and 10
    // come back as error clusters that name the item asked for.
    EXPECT_EQ(int_of(idle[0].value), 3);
    EXPECT_EQ(idle[1].item, kInfoError);
    // The value is the item followed by a four-byte code, low byte first, as in the reply to an
    // unknown item.
    EXPECT_EQ(idle[1].value, (Bytes{9, 0x13, 0x00, 0x00, 0x14}));
    EXPECT_EQ(idle[2].value, (Bytes{10, 0x13, 0x00, 0x00, 0x14}));

    TransactionRecord* transaction = harness_.start();
    // Starting runs the request up to its send, and there it waits for the caller to fetch the
    // message.
    EXE_start(context(), sender, transaction);
    std::vector<Cluster> sending = request_reply(sender, {8, 9, 10});
    ASSERT_EQ(sending.size(), 3u);
    EXPECT_EQ(int_of(sending[0].value), 5);
    // Item 9 gives the number of the message, 0 here and 1 for the receiver below, and item 10 its
    // length: 4 bytes for one long.
    EXPECT_EQ(int_of(sending[1].value), 0);
    EXPECT_EQ(int_of(sending[2].value), 4);

    // Uses message number 1, so that the reply cannot be mistaken for a default of 0.
    const Bytes receive_blr{blr_version5, blr_begin, blr_message, 1,       1,       0,      blr_long, 0,
                            blr_receive,  1,         blr_begin,   blr_end, blr_end, blr_eoc};
    KEX_REQ* receiver = compile(receive_blr);
    EXE_start(context(), receiver, transaction);
    std::vector<Cluster> receiving = request_reply(receiver, {8, 9, 10});
    ASSERT_EQ(receiving.size(), 3u);
    // Waiting for a message from the caller is state 4, as against 5 for one that is ready to be
    // fetched.
    EXPECT_EQ(int_of(receiving[0].value), 4);
    EXPECT_EQ(int_of(receiving[1].value), 1);
    EXPECT_EQ(int_of(receiving[2].value), 4);

    // Both requests are still stopped in the middle of their exchange, so they are unwound before
    // the transaction they run in is committed.
    EXE_unwind(context(), sender);
    EXE_unwind(context(), receiver);
    TRN_commit(context(), transaction, false);
}

TEST_F(RequestInformation, ASelectWaitsForOneOfItsMessagesAndAStallIsItsOwnState) {
    // Two messages of one long each, with a receive for either one inside the select, so the
    // request waits without having settled on a message.
    const Bytes select{blr_version5, blr_begin,   blr_message, 0,           1,       0,
                       blr_long,     0,           blr_message, 1,           1,       0,
                       blr_long,     0,           blr_select,  blr_receive, 0,       blr_begin,
                       blr_end,      blr_receive, 1,           blr_begin,   blr_end, blr_end,
                       blr_end,      blr_eoc};
    const Bytes stall{blr_version5, blr_begin, blr_stall, blr_end, blr_eoc};
    struct Case {
        const char* what;
        Bytes blr;
        int32_t state;
    };
    // The states follow 4 and 5 of the plain exchange, so a caller can tell a select and a stall
    // from an ordinary receive.
    const Case cases[] = {{"select", select, 6}, {"stall", stall, 7}};
    TransactionRecord* transaction = harness_.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KEX_REQ* request = compile(c.blr);
        EXE_start(context(), request, transaction);
        const std::vector<Cluster> reply = request_reply(request, {8, 9});
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_EQ(int_of(reply[0].value), c.state);
        // Item 9 fails for both: the select could take message 0 or 1, and the stall has none.
        EXPECT_EQ(reply[1].value, (Bytes{9, 0x13, 0x00, 0x00, 0x14})) << "no single message is exchanged";
        // Unwound in each pass, because both requests share one transaction that is committed
        // after the loop.
        EXE_unwind(context(), request);
    }
    TRN_commit(context(), transaction, false);
}

TEST_F(RequestInformation, TheEntryChecksTheRequestAndItsLevel) {
    KEX_REQ* request = compile(count_blr());
    request->attachment = context()->attachment;  // as the compile entry links it
    const EngineHandle attachment = ENG_handle_make(EngineHandleKind::attachment, context()->attachment);
    // The record is linked to its handle as the fixture of the entry checks does it, and unlinked
    // at the end of the test.
    context()->attachment->handle = attachment;
    const EngineHandle handle = ENG_handle_make(EngineHandleKind::request, request);
    const Bytes items{8};
    Bytes reply(32);
    struct Case {
        const char* what;
        EngineHandle handle;
        uint16_t level;
        QEL_STATUS code;
    };
    // Level 0 is the request itself. Level 3 would need a further instance, which this request
    // does not have, so the entry answers qel_req_sync though the handle is good.
    const Case cases[] = {
        {"the request itself", handle, 0, 0},
        {"a level it has no instance of", handle, 3, qel_req_sync},
        {"an attachment as request", attachment, 0, qel_bad_req_handle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(ENG_request_info(status, c.handle, c.level, 1, items.data(), 32, reply.data()), c.code);
        EXPECT_EQ(status[1], c.code);
        // Holds for the refused cases as well as for the good one, so neither way out keeps the
        // database in use.
        EXPECT_EQ(db()->use_count, 0);
        if (!c.code) {
            // The reply is read only on success; after a refusal the buffer would still show the
            // earlier case. State 3 is that of a request not started.
            EXPECT_EQ(int_of(clusters_of(reply).at(0).value), 3);
        }
    }
    ENG_handle_release(handle, EngineHandleKind::request);
    ENG_handle_release(attachment, EngineHandleKind::attachment);
    // The attachment record belongs to the fixture and outlives the handle, so the released value
    // must not stay in it.
    context()->attachment->handle = 0;
}

TEST_F(RequestInformation, TheAccessPathOfAJoin) {
    // Two relations with contexts 0 and 1 and no condition between them, so a cross join is what
    // the path has to show.
    const Bytes join = Bytes{blr_version5, blr_begin, blr_for, blr_rse, 2, blr_relation} +
                       test::name_bytes("RDB$RELATIONS") + Bytes{0, blr_relation} + test::name_bytes("RDB$DATABASE") +
                       Bytes{1, blr_end, blr_begin, blr_end, blr_end, blr_eoc};
    KEX_REQ* request = compile(join);
    const std::vector<Cluster> reply = request_reply(request, {12});
    ASSERT_EQ(reply.size(), 1u);
    const Bytes& path = reply[0].value;
    // The path is binary with the names embedded in it, so it is searched as text for the names
    // and as bytes for the join.
    const std::string text(path.begin(), path.end());
    EXPECT_NE(text.find("RDB$RELATIONS"), std::string::npos);
    EXPECT_NE(text.find("RDB$DATABASE"), std::string::npos);
    const Bytes cross{2, 5, 2};  // a cross join of two streams
    EXPECT_NE(std::search(path.begin(), path.end(), cross.begin(), cross.end()), path.end());
    // The path opens with a 1 and closes with a 0, so the checks cover both ends as well as the
    // parts in between.
    EXPECT_EQ(path.front(), 1);
    EXPECT_EQ(path.back(), 0);
}

// ---- transactions and blobs, also through their entries ----

TEST_F(Information, TransactionAndBlobItems) {
    TransactionRecord* transaction = harness_.start();
    const EngineHandle attachment = ENG_handle_make(EngineHandleKind::attachment, context()->attachment);
    context()->attachment->handle = attachment;
    const EngineHandle handle = ENG_handle_make(EngineHandleKind::transaction, transaction);

    Bytes reply(64);
    // Item 7 is unknown for a transaction and gives an error cluster, while for the blob below the
    // same number is a valid item.
    const Bytes items{4, 7};
    // The entry works without a status vector and reports through its return value.
    ASSERT_EQ(ENG_transaction_info(nullptr, handle, 2, items.data(), 64, reply.data()), 0);
    std::vector<Cluster> clusters = clusters_of(reply);
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(int_of(clusters[0].value), transaction->number);
    EXPECT_EQ(clusters[1].item, kInfoError);
    EXPECT_EQ(db()->use_count, 0);

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // The same items and buffer go to entries of the wrong kind; each answers with the bad-handle
    // code of the kind it expects.
    EXPECT_EQ(ENG_transaction_info(status, attachment, 2, items.data(), 64, reply.data()), qel_bad_trans_handle);
    EXPECT_EQ(ENG_database_info(status, handle, 2, items.data(), 64, reply.data()), qel_bad_db_handle);
    EXPECT_EQ(ENG_blob_info(status, handle, 2, items.data(), 64, reply.data()), qel_bad_segstr_handle);

    // Filled in by hand with three different figures, so that a mix-up of two items would show. No
    // blob is opened or stored.
    BlobHandle blob;
    blob.attachment = context()->attachment;
    blob.transaction = transaction;
    blob.segment_count = 3;
    blob.longest_segment = 70;
    blob.length = 150;
    blob.flags = BLOBF_STREAM;
    const EngineHandle blob_handle = ENG_handle_make(EngineHandleKind::blob, &blob);
    const Bytes blob_items{4, 5, 6, 7};
    ASSERT_EQ(ENG_blob_info(status, blob_handle, 4, blob_items.data(), 64, reply.data()), 0);
    clusters = clusters_of(reply);
    ASSERT_EQ(clusters.size(), 4u);
    EXPECT_EQ(int_of(clusters[0].value), 3);
    EXPECT_EQ(int_of(clusters[1].value), 70);
    EXPECT_EQ(int_of(clusters[2].value), 150);
    // BLOBF_STREAM is reported as a single byte 1, not as a four-byte integer.
    EXPECT_EQ(clusters[3].value, (Bytes{1}));

    // Handles go before what they point at: the blob record ends with this scope, and the
    // transaction is committed below.
    ENG_handle_release(blob_handle, EngineHandleKind::blob);
    ENG_handle_release(handle, EngineHandleKind::transaction);
    ENG_handle_release(attachment, EngineHandleKind::attachment);
    context()->attachment->handle = 0;
    TRN_commit(context(), transaction, false);
}

}  // namespace
