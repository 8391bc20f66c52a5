// Tests of the remote objects: the id table's growth and its ceiling, ids
// checked by kind and by generation, request incarnations and resets, the
// status texts of a connection or a thread, the time-outs read from a
// parameter block, and the batch size of rows.
#include "remote/wire/remote_objects.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "remote/wire/status_texts.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test a fresh port and counts the bytes held in remote blocks around it, so a block
// that a test forgets to release fails that same test.
class RemoteObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before the port is created, so that the comparison in TearDown, made after the port
        // is deleted, also covers what the port itself holds.
        baseline_ = REMOTE_block_bytes();
        port_ = new RemotePort();
    }
    void TearDown() override {
        delete port_;
        EXPECT_EQ(REMOTE_block_bytes(), baseline_) << "remote blocks left behind";
    }
    RemotePort* port_ = nullptr;

private:
    int64_t baseline_ = 0;
};

// The table grows to ten slots past the id that did not fit: id 1 gives 11 slots, id 11 gives 21.
// Slot 0 is counted in the size but is never handed out, because 0 is the value returned for a
// refusal.
TEST_F(RemoteObjectsTest, IdsStartAtOneAndTheTableGrowsByTen) {
    RemoteTransaction objects[12];
    EXPECT_EQ(REMOTE_get_object_id(port_, &objects[0]), 1);
    EXPECT_EQ(port_->objects.size(), 11u);
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(REMOTE_get_object_id(port_, &objects[i]), i + 1);
    }
    EXPECT_EQ(port_->objects.size(), 11u);
    // Ids 1 to 10 fill the 11 slots, so this eleventh object is the one that forces the second
    // growth.
    EXPECT_EQ(REMOTE_get_object_id(port_, &objects[10]), 11);
    EXPECT_EQ(port_->objects.size(), 21u);
    // A freed id is the next one given.
    REMOTE_release_object_id(port_, 4);
    EXPECT_EQ(REMOTE_find_object(port_, 4, RemoteBlockType::transaction), nullptr);
    // The gap at 4 is filled although slots 12 to 20 are still empty, so a released id comes back
    // into use at once. The last lookup checks that it now leads to the new object.
    EXPECT_EQ(REMOTE_get_object_id(port_, &objects[11]), 4);
    EXPECT_EQ(REMOTE_find<RemoteTransaction>(port_, 4), &objects[11]);
}

TEST_F(RemoteObjectsTest, NoIdAbove64990) {
    RemoteTransaction object;
    // Sets an object at an id chosen by the caller instead of the next free one. The table must
    // reach that index in one step, to 64990 + 10 = 65000 slots.
    EXPECT_EQ(REMOTE_set_object(port_, &object, 64990), 64990);
    EXPECT_EQ(port_->objects.size(), 65000u);
    EXPECT_EQ(REMOTE_set_object(port_, &object, 64991), 0);
    EXPECT_EQ(REMOTE_set_object(port_, &object, 0), 0);
    // Writes the slots directly, which is quicker than asking for each id, and stops short of
    // 64990 because that slot was taken above. Slots 64991 to 64999 stay empty, so the refusal
    // below comes from the ceiling and not from a full table.
    for (uint16_t id = 1; id < 64990; ++id) {
        port_->objects[id].object = &object;
    }
    // Every slot up to the ceiling taken: the next id is refused.
    EXPECT_EQ(REMOTE_get_object_id(port_, &object), 0);
    // One slot released below the ceiling is enough for the next request to succeed again.
    REMOTE_release_object_id(port_, 7);
    EXPECT_EQ(REMOTE_get_object_id(port_, &object), 7);
}

// The type given to REMOTE_find decides which kind is accepted. An id of another kind gives the
// same null as an id with no object, so a caller cannot take a request for a transaction by
// mistake.
TEST_F(RemoteObjectsTest, AnIdFindsOnlyAnObjectOfTheKindAsked) {
    RemoteTransaction transaction;
    RemoteRequest request(0);
    RemoteStatement statement;
    const uint16_t t = REMOTE_get_object_id(port_, &transaction);
    const uint16_t r = REMOTE_get_object_id(port_, &request);
    const uint16_t s = REMOTE_get_object_id(port_, &statement);
    EXPECT_EQ(REMOTE_find<RemoteTransaction>(port_, t), &transaction);
    EXPECT_EQ(REMOTE_find<RemoteRequest>(port_, t), nullptr);
    EXPECT_EQ(REMOTE_find<RemoteStatement>(port_, r), nullptr);
    EXPECT_EQ(REMOTE_find<RemoteBlob>(port_, s), nullptr);
    EXPECT_EQ(REMOTE_find<RemoteRequest>(port_, r), &request);
    // This id lies far past the 11 slots the table has here, so the lookup must compare it with
    // the table's size before indexing.
    EXPECT_EQ(REMOTE_find<RemoteRequest>(port_, 60000), nullptr);

    struct Case {
        RemoteBlockType type;
        QEL_STATUS code;
    };
    const Case codes[] = {
        {RemoteBlockType::database, qel_bad_db_handle},    {RemoteBlockType::transaction, qel_bad_trans_handle},
        {RemoteBlockType::request, qel_bad_req_handle},    {RemoteBlockType::blob, qel_bad_segstr_handle},
        {RemoteBlockType::statement, qel_bad_stmt_handle},
    };
    // Each kind has its own error code, so a failed lookup can be reported as the handle the
    // caller got wrong.
    for (const Case& c : codes) {
        EXPECT_EQ(REMOTE_bad_object_code(c.type), c.code) << int(c.type);
    }
}

// Both blobs are of the same kind and get the same id, so neither can tell them apart. The
// reference also has to carry the slot's generation, which changes when the slot is used again.
TEST_F(RemoteObjectsTest, AKeptReferenceGoesStaleWhenItsSlotIsReused) {
    RemoteBlob first;
    RemoteBlob second;
    const uint16_t id = REMOTE_get_object_id(port_, &first);
    // Must be taken while the first blob still holds the slot, since the reference records the
    // slot's state at this moment.
    const RemoteObjectRef ref = REMOTE_object_ref(port_, id);
    EXPECT_EQ(REMOTE_find_ref(port_, ref, RemoteBlockType::blob), &first);
    REMOTE_release_object_id(port_, id);
    // An assertion, because the checks after it prove nothing unless the second blob really lands
    // in the same slot.
    ASSERT_EQ(REMOTE_get_object_id(port_, &second), id);
    EXPECT_EQ(REMOTE_find_ref(port_, ref, RemoteBlockType::blob), nullptr);
    EXPECT_EQ(REMOTE_find_ref(port_, REMOTE_object_ref(port_, id), RemoteBlockType::blob), &second);
}

TEST_F(RemoteObjectsTest, IncarnationsShareFormatsAndAreFreedWithTheRequest) {
    RemoteDatabase database;
    // Allocated with new because REMOTE_release_request frees it at the end. Slots 0 and 1 are
    // both used below, but only slot 1 is given a format and a ring.
    auto* request = new RemoteRequest(1);
    request->database = &database;
    // Linked by hand, so that the release at the end has a list entry to take out.
    database.requests = request;
    request->slots[1].format = new MessageFormat(1);
    request->slots[1].format->message_length = 6;
    // Three messages of 6 bytes each, for message number 1. The ring's start and the next message
    // to use begin at the same place.
    request->slots[1].ring = request->slots[1].next = REMOTE_make_ring(6, 1, 3);

    // Level 0 is the request itself, not a copy of it.
    EXPECT_EQ(REMOTE_find_request(request, 0), request);
    // The third argument is the highest level allowed: 9 is above 8, so the answer is null and no
    // incarnation is added to the request.
    EXPECT_EQ(REMOTE_find_request(request, 9, 8), nullptr);
    EXPECT_EQ(request->incarnations, nullptr);
    // The first call for a level creates it. The new incarnation points to the same format but
    // gets its own ring, with one message however many the original has (three here), so that two
    // levels never share row data.
    RemoteRequest* level = REMOTE_find_request(request, 3);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->level, 3);
    EXPECT_EQ(level->slots[1].format, request->slots[1].format);
    ASSERT_NE(level->slots[1].ring, nullptr);
    EXPECT_EQ(level->slots[1].ring->next, level->slots[1].ring) << "a ring of one";
    EXPECT_EQ(level->slots[1].ring->buffer.size(), 6u);
    EXPECT_EQ(level->slots[1].ring->number, 1);
    // Slot 0 has no format in the original, so there is no length to build a ring from and it
    // stays null.
    EXPECT_EQ(level->slots[0].ring, nullptr);
    EXPECT_EQ(REMOTE_find_request(request, 3), level);

    // A reset brings every ring back to its start and empties it.
    RemoteMessage* start = request->slots[1].ring;
    // Puts the request in the state of one partly read: the position is one message on, the first
    // message holds data, four rows are pending and an error is saved. The reset has to undo all
    // four without replacing the ring.
    request->slots[1].next = start->next;
    start->address = start->buffer.data();
    request->slots[1].rows_pending = 4;
    request->saved_status[1] = 335544332;
    REMOTE_reset_request(request, nullptr);
    EXPECT_EQ(request->slots[1].next, start);
    EXPECT_EQ(start->address, nullptr);
    EXPECT_EQ(request->slots[1].rows_pending, 0);
    EXPECT_EQ(request->saved_status[1], 0);

    // Also frees the level 3 incarnation, which the test never releases itself, and the shared
    // format, which must be freed only once. After this call both request pointers are dangling.
    REMOTE_release_request(request);
    EXPECT_EQ(database.requests, nullptr);
}

TEST_F(RemoteObjectsTest, ACommitResetsWhatRanInTheTransaction) {
    RemoteDatabase database;
    RemoteTransaction transaction;
    transaction.database = &database;
    auto* statement = new RemoteStatement();
    statement->database = &database;
    statement->transaction = &transaction;
    // Two flags are set because the cleanup must tell them apart: kFetched belongs to the finished
    // transaction and goes, kBlobs stays with the statement.
    statement->flags = RemoteStatement::kFetched | RemoteStatement::kBlobs;
    statement->ring = statement->buffer = REMOTE_make_ring(8, 0, 4);
    statement->rows_pending = 12;
    // The transaction has no pointer to the statement, so the cleanup can reach it only through
    // the database's list.
    database.statements = statement;

    REMOTE_cleanup_transaction(&transaction);
    EXPECT_EQ(statement->transaction, nullptr);
    EXPECT_EQ(statement->flags, RemoteStatement::kBlobs);
    EXPECT_EQ(statement->rows_pending, 0u);
    ASSERT_NE(statement->ring, nullptr);
    // The ring of four is cut down to a single message that points to itself, and both ring and
    // buffer must be moved to the one that remains.
    EXPECT_EQ(statement->ring->next, statement->ring) << "one message left";
    EXPECT_EQ(statement->buffer, statement->ring);
    REMOTE_release_statement(statement);
    EXPECT_EQ(database.statements, nullptr);
}

// ---- status texts ----

TEST(RemoteStatusTextsTest, TextsAreCopiedAndCutAtTheStoresEnd) {
    std::string long_text(3000, 'x');
    std::string counted(300, 'c');
    // A writable array, so that the test can change the original after the save.
    char text[] = "relation T";
    QEL_STATUS vector[QEL_STATUS_LENGTH] = {STATUS_ARG_CODE,
                                            335544332,
                                            STATUS_ARG_STRING,
                                            reinterpret_cast<QEL_STATUS>(text),
                                            STATUS_ARG_TEXT,
                                            reinterpret_cast<QEL_STATUS>(long_text.c_str()),
                                            STATUS_ARG_COUNTED,
                                            static_cast<QEL_STATUS>(counted.size()),
                                            reinterpret_cast<QEL_STATUS>(counted.c_str()),
                                            STATUS_ARG_NUMBER,
                                            7,
                                            STATUS_ARG_END};
    RemoteStatusTexts store;
    // Rewrites the text pointers inside the vector, so the vector is valid only as long as the
    // store is.
    store.save(vector);
    text[0] = 'R';  // the copy does not follow the original
    const auto* first = reinterpret_cast<const char*>(vector[3]);
    const auto* second = reinterpret_cast<const char*>(vector[5]);
    EXPECT_STREQ(first, "relation T");
    // The long text takes what is left but its NUL; the counted one none.
    EXPECT_EQ(std::strlen(second), RemoteStatusTexts::kCapacity - 11 - 1);
    // The count is cut to 0 together with the text. Left at 300, it would make a reader run past
    // the end of the store.
    EXPECT_EQ(vector[7], 0);
    EXPECT_EQ(*reinterpret_cast<const char*>(vector[8]), '\0');
    // A number is left as it is, and is never taken for a pointer.
    EXPECT_EQ(vector[10], 7);
    // The NUL that ends the cut text is the very last byte of the store, so the capacity is used
    // in full and not exceeded.
    EXPECT_EQ(second + std::strlen(second), first + RemoteStatusTexts::kCapacity - 1);

    // Saving the same vector again, whose texts now lie in the store, keeps them.
    store.save(vector);
    EXPECT_STREQ(reinterpret_cast<const char*>(vector[3]), "relation T");
}

TEST(RemoteStatusTextsTest, EachThreadAndEachConnectionHasItsOwnStore) {
    std::string seen[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([i, &seen] {
            for (int round = 0; round < 200; ++round) {
                std::string text = "thread " + std::to_string(i) + " round " + std::to_string(round);
                QEL_STATUS vector[QEL_STATUS_LENGTH] = {STATUS_ARG_CODE, 1, STATUS_ARG_STRING,
                                                        reinterpret_cast<QEL_STATUS>(text.c_str()), STATUS_ARG_END};
                // With no port, the texts go to a store that belongs to the calling thread.
                REMOTE_save_status_strings(nullptr, vector);
                // Overwrites the original in place, so the text read back can match only if it was
                // copied.
                text.assign(text.size(), '?');
                seen[i] = reinterpret_cast<const char*>(vector[3]);
                // Stops at the first mismatch and leaves the wrong text in seen, where the checks
                // after the join report it.
                if (seen[i] != "thread " + std::to_string(i) + " round " + std::to_string(round)) {
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(seen[0], "thread 0 round 199");
    EXPECT_EQ(seen[1], "thread 1 round 199");

    RemotePort a;
    RemotePort b;
    char one[] = "one";
    char two[] = "two";
    QEL_STATUS va[QEL_STATUS_LENGTH] = {STATUS_ARG_CODE, 1, STATUS_ARG_STRING, reinterpret_cast<QEL_STATUS>(one), 0};
    QEL_STATUS vb[QEL_STATUS_LENGTH] = {STATUS_ARG_CODE, 1, STATUS_ARG_STRING, reinterpret_cast<QEL_STATUS>(two), 0};
    // The second save must not touch the text that the first vector points to, as it would if the
    // two ports shared a store.
    REMOTE_save_status_strings(&a, va);
    REMOTE_save_status_strings(&b, vb);
    EXPECT_STREQ(reinterpret_cast<const char*>(va[3]), "one");
    EXPECT_STREQ(reinterpret_cast<const char*>(vb[3]), "two");
}

// ---- time-outs and batches ----

TEST_F(RemoteObjectsTest, TimeoutsComeFromTheParameterBlockElseTheDefaults) {
    // A null block is allowed and gives the defaults.
    REMOTE_get_timeout_params(port_, nullptr, 0);
    EXPECT_EQ(port_->connect_timeout, 180);
    EXPECT_EQ(port_->dummy_interval, 60);
    EXPECT_EQ(port_->dummy_timeout, 60);
    EXPECT_TRUE(port_->flags & PORT_dummy_set);

    // A version byte, then items of tag, length and value. Numbers are stored low byte first, so
    // 0x2C, 0x01 is 0x012C = 300 for the connect time-out.
    const Bytes block = {1, 57, 2, 0x2C, 0x01, 58, 1, 30, 19, 8, 'j', 'o', 'e', '.', 'h', 'o', 's', 't'};
    REMOTE_get_timeout_params(port_, block.data(), static_cast<uint32_t>(block.size()));
    EXPECT_EQ(port_->connect_timeout, 300);
    EXPECT_EQ(port_->dummy_interval, 30);
    // The dummy time-out has no item here and follows the interval, as it did with the defaults.
    EXPECT_EQ(port_->dummy_timeout, 30);
    // The text "joe.host" is cut at the dot to give the user name.
    EXPECT_EQ(REMOTE_thread_user(), "joe");

    struct Case {
        const char* what;
        Bytes block;
        int32_t timeout;
        int32_t interval;
    };
    const Case cases[] = {
        {"a negative interval becomes 60", {1, 58, 4, 0xFF, 0xFF, 0xFF, 0xFF}, 180, 60},
        {"a number of 5 bytes is left out", {1, 57, 5, 1, 0, 0, 0, 0}, 180, 60},
        {"an item running past the block ends the walk", {1, 58, 2, 10, 0, 57, 9, 1}, 180, 10},
        {"a block of another version is not read", {2, 57, 1, 5}, 180, 60},
    };
    // The port still holds 300 and 30 from the block above, so an expected 180 or 60 also shows
    // that each call starts from the defaults. In the third case item 58 has already set 10 when
    // item 57 claims 9 bytes with one left. The 10 is kept and the walk ends.
    for (const Case& c : cases) {
        REMOTE_get_timeout_params(port_, c.block.data(), static_cast<uint32_t>(c.block.size()));
        EXPECT_EQ(port_->connect_timeout, c.timeout) << c.what;
        EXPECT_EQ(port_->dummy_interval, c.interval) << c.what;
    }
}

TEST_F(RemoteObjectsTest, BatchSizesFollowTheBufferAndTheRow) {
    struct Case {
        uint16_t buffer;
        uint16_t message_length;
        uint32_t network_length;
        bool symmetric;
        // Fractions of a row are dropped: (16384 - 32) / 40 = 408.8 gives 408. A batch does not
        // fall below 10 rows even when rows are huge: in the last case one row of 60024 bytes is
        // longer than seven buffers, and the answer is still 10.
        uint32_t rows;
    };
    // Worked by hand with a first packet overhead of 32 and 24 per row.
    const Case cases[] = {
        {8192, 14, 16, false, 408},     // row 40: 1 packet, so 2: (16384 - 32) / 40
        {8192, 14, 16, true, 408},      // 14 rounds up to 16 as well
        {8192, 3990, 4000, false, 10},  // row 4024: 10 packets, then 5: (40960 - 32) / 4024
        {1448, 8, 8, false, 89},        // row 32: 1 packet, so 2: (2896 - 32) / 32 = 89.5
        {8192, 60000, 60000, false, 10},
    };
    for (const Case& c : cases) {
        port_->buffer_size = c.buffer;
        // Replaces the whole flag word, so nothing set by the previous case carries over.
        port_->flags = c.symmetric ? PORT_symmetric : 0;
        MessageFormat format(0);
        format.message_length = c.message_length;
        format.network_length = c.network_length;
        EXPECT_EQ(REMOTE_compute_batch_size(port_, 32, 24, &format), c.rows) << c.message_length;
    }
}

}  // namespace
}  // namespace Kolvane
