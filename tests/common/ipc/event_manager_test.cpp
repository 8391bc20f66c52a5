// event_manager_test.cpp: the event manager in one process: counts and
// deliveries, re-queueing, posts nobody waits for, refused blocks and
// sessions, cancelling and closing (also while a delivery runs), growth of
// the table and running out of room.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/event_manager.h"
#include "common/ipc/event_table.h"
#include "common/memory/scope_guard.h"
#include "tests/common/ipc/event_manager_fixture.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

using Clock = std::chrono::steady_clock;

// Uses EXPECT rather than ASSERT because the function returns a value, so after a failed open the
// caller carries on with session 0. A good open also has to leave status[1] at 0.
uint32_t open_session() {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t session = EVT_open_session(status);
    EXPECT_NE(session, 0u) << status_text(status);
    EXPECT_EQ(status[1], 0);
    return session;
}

// The sessions of this process's block in a table copy.
size_t sessions_in(const std::vector<uint8_t>& copy) {
    // The block's offset comes from the live process, not from the copy, so the copy must have
    // been taken while this process had that same block.
    const uint32_t process = EVT_process_block_for_tests();
    // Without a process block there is no queue to walk, and offset 0 must not be taken for one.
    if (!process)
        return 0;
    // The queue head lies inside the process block. Links are offsets from the start of the table,
    // so they hold in a copy just as they do in the mapping.
    const uint32_t head = process + offsetof(EventProcessBlock, prb_sessions);
    size_t count = 0;
    // The queue is a ring, and an empty one has a head that points to itself, which gives 0. The
    // cap of 1000 ends the walk if a damaged ring never comes back to its head.
    for (uint32_t link = EVT_at<OffsetQueue>(copy.data(), head)->srq_forward; link != head && count < 1000;
         link = EVT_at<OffsetQueue>(copy.data(), link)->srq_forward)
        ++count;
    return count;
}

// A request is satisfied once the event's posted total reaches the count asked for, and the
// routine is told that total plus one. Handing the delivered number back therefore means "wake me
// at the next post". Here the totals go 0, 1, 4, 5 and the deliveries read 1, 2, 5, 6.
TEST(EventManager, CountsAreDeliveredPlusOneAndRequeueWaitsForTheNextPost) {
    EventRoot root;
    Inbox inbox;
    const uint32_t session = open_session();
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};

    // Never posted, interest with count 0: satisfied at once, count 1.
    const uint32_t first = queue_events(session, "db", {{"E", 0}}, inbox, 1, status);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 0);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.at(0).tag, 1);
    EXPECT_EQ(result_counts(inbox.at(0).result), (EventCounts{{"E", 1}}));
    // The raw block: version 1, name length 1, the letter E, then the count 1 in four bytes,
    // lowest byte first.
    EXPECT_EQ(inbox.at(0).result, (std::vector<uint8_t>{1, 1, 'E', 1, 0, 0, 0}));

    // Re-queued with the count seen: nothing until the event is posted.
    const uint32_t second = queue_events(session, "db", {{"E", 1}}, inbox, 2, status);
    // A later request gets a higher id.
    EXPECT_GT(second, first);
    // The total is still 0 and the request asks for 1, so the full 300 ms must pass without a
    // second delivery.
    EXPECT_FALSE(inbox.wait_for(2, 300));
    EXPECT_EQ(post_event("db", "E", 1), 0);
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.at(1).tag, 2);
    EXPECT_EQ(result_counts(inbox.at(1).result), (EventCounts{{"E", 2}}));

    // Once more with a post of 3: the count seen was 2, the event is now 4.
    ASSERT_NE(queue_events(session, "db", {{"E", 2}}, inbox, 3, status), 0u);
    EXPECT_FALSE(inbox.wait_for(3, 200));
    EXPECT_EQ(post_event("db", "E", 3), 0);
    ASSERT_TRUE(inbox.wait_for(3));
    EXPECT_EQ(result_counts(inbox.at(2).result), (EventCounts{{"E", 5}}));

    // A post while nobody waits is counted for the next one who asks.
    EXPECT_EQ(post_event("db", "E", 1), 0);
    // The total is already 5 when this request asks for 5, so it is delivered without a further
    // post.
    ASSERT_NE(queue_events(session, "db", {{"E", 5}}, inbox, 4, status), 0u);
    ASSERT_TRUE(inbox.wait_for(4));
    EXPECT_EQ(result_counts(inbox.at(3).result), (EventCounts{{"E", 6}}));
    // Four requests gave four deliveries; a request is used up by its delivery and does not fire
    // again.
    EXPECT_EQ(inbox.size(), 4u);
    EXPECT_EQ(EVT_check_for_tests(), "");
}

// A request for several events is satisfied as soon as one of them reaches its count, and the
// result then reports the current count of each of them, in the order they were asked for.
TEST(EventManager, ResultListsEveryEventOfTheRequestAndBlanksDoNotCount) {
    EventRoot root;
    Inbox inbox;
    const uint32_t session = open_session();
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    // The name is queued with two trailing blanks but posted below as plain "A", and it comes back
    // with length 1.
    ASSERT_NE(queue_events(session, "db", {{"A  ", 3}, {"BB", 7}}, inbox, 1, status), 0u);
    // Another database's event of the same name is another event.
    EXPECT_EQ(post_event("other", "A", 10), 0);
    EXPECT_FALSE(inbox.wait_for(1, 200));
    EXPECT_EQ(post_event("db", "A", 3), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    // A was posted up to 3 and reads 4. BB was never posted and reads 1, although 7 was asked for.
    EXPECT_EQ(result_counts(inbox.at(0).result), (EventCounts{{"A", 4}, {"BB", 1}}));
    EXPECT_EQ(inbox.at(0).result,
              (std::vector<uint8_t>{1, 1, 'A', 4, 0, 0, 0, 2, 'B', 'B', 1, 0, 0, 0}));
}

// The routine queues its own successor with the counts it has just been given. Asking for 0, then
// 1, then 3, with posts of 2 and 1 in between, gives the counts 1, 3 and 4.
TEST(EventManager, RoutineMayRequeueFromTheWatcher) {
    EventRoot root;
    struct Loop {
        uint32_t session = 0;
        std::atomic<int> rounds{0};
        // A plain vector is enough: the routine writes it before adding to the inbox, and the test
        // reads it after waiting on that inbox, so the inbox's mutex orders the two.
        std::vector<int32_t> seen;
        Inbox done;
    } loop;
    loop.session = open_session();
    struct Requeue {
        static void routine(void* argument, uint16_t length, const uint8_t* result) {
            auto* self = static_cast<Loop*>(argument);
            const EventCounts counts = result_counts(std::vector<uint8_t>(result, result + length));
            self->seen.push_back(counts.at(0).second);
            // Rounds one and two queue again and the third does not, so the chain ends by itself.
            if (++self->rounds < 3) {
                QEL_STATUS status[QEL_STATUS_LENGTH] = {};
                EXPECT_NE(queue_events(self->session, "db", counts, routine, self, status), 0u);
            }
            // Comes last, so that when the test wakes, the count is recorded and the next request
            // is already in place. The inbox serves only as a counter here, hence the empty
            // result.
            self->done.add(0, {});
        }
    };
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_NE(queue_events(loop.session, "db", {{"E", 0}}, Requeue::routine, &loop, status), 0u);
    ASSERT_TRUE(loop.done.wait_for(1));
    EXPECT_EQ(post_event("db", "E", 2), 0);
    ASSERT_TRUE(loop.done.wait_for(2));
    EXPECT_EQ(post_event("db", "E", 1), 0);
    ASSERT_TRUE(loop.done.wait_for(3));
    EXPECT_EQ(loop.seen, (std::vector<int32_t>{1, 3, 4}));
    EXPECT_FALSE(loop.done.wait_for(4, 200));

    // Its interest was kept by the session and used again each round: one
    // interest block, and none left behind once the session closes.
    const std::vector<uint8_t> copy = EVT_table_copy_for_tests();
    EXPECT_EQ(blocks_of(copy, EVT_TYPE_INTEREST), 1u);
    EXPECT_EQ(blocks_of(copy, EVT_TYPE_REQUEST), 0u);
    // Closing the session also removes the event, since no other interest refers to it.
    EVT_close_session(loop.session);
    const std::vector<uint8_t> closed = EVT_table_copy_for_tests();
    EXPECT_EQ(blocks_of(closed, EVT_TYPE_INTEREST), 0u);
    EXPECT_EQ(blocks_of(closed, EVT_TYPE_EVENT), 0u);
    EXPECT_EQ(EVT_check_table(closed.data()), "");
}

TEST(EventManager, TableFileIsTheHostsInTheLockDirectory) {
    EventRoot root;
    ::setenv("KO_COMPUTER_NAME", "evhost", 1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_NE(EVT_attach_table(status), nullptr) << status_text(status);
    struct stat file {};
    // lstat does not follow a symbolic link, so the check below is about the directory entry
    // itself.
    ASSERT_EQ(::lstat((root.config() / "evhost.evn").c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    // The mask keeps the permission bits together with set-id and sticky bits, so any extra bit
    // fails the comparison as well.
    EXPECT_EQ(file.st_mode & 07777, 0660u);
    EXPECT_EQ(static_cast<uint64_t>(file.st_size), EVT_mapped_length_for_tests());
    EXPECT_EQ(EVT_mapped_length_for_tests(), 65536u);  // EventMemSize's default
    ::unsetenv("KO_COMPUTER_NAME");
}

// Copies are compared byte for byte, which is stricter than comparing layouts: a post without a
// match may not even touch free space.
TEST(EventManager, PostingAnEventNobodyAwaitsLeavesTheTableUnchanged) {
    EventRoot root;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_NE(EVT_attach_table(status), nullptr);
    // Before any session, and after one that waits for something else.
    std::vector<uint8_t> before = EVT_table_copy_for_tests();
    EXPECT_EQ(post_event("db", "E", 1), 0);
    EXPECT_EQ(EVT_table_copy_for_tests(), before);

    Inbox inbox;
    const uint32_t session = open_session();
    ASSERT_NE(queue_events(session, "db", {{"E", 5}}, inbox, 1, status), 0u);
    before = EVT_table_copy_for_tests();
    // Near misses on either half of the key: another name, another parent, an empty parent or
    // name, and parents one letter longer or shorter than "db". A comparison by prefix would let
    // the last two through.
    for (const auto& [parent, name] : std::vector<std::pair<std::string, std::string>>{
             {"db", "F"}, {"other", "E"}, {"", "E"}, {"db", ""}, {"dbx", "E"}, {"d", "E"}}) {
        EXPECT_EQ(post_event(parent, name, 1), 0);
        EXPECT_EQ(EVT_table_copy_for_tests(), before) << parent << "/" << name;
    }
    EXPECT_EQ(inbox.size(), 0u);
    // The awaited one changes its count only.
    EXPECT_EQ(post_event("db", "E", 1), 0);
    const std::vector<uint8_t> after = EVT_table_copy_for_tests();
    // The total goes from 0 to 1 while 5 is awaited: the same blocks stay in the same places, some
    // bytes differ, and nothing is delivered.
    EXPECT_EQ(table_layout(after), table_layout(before));
    EXPECT_NE(after, before);
    EXPECT_EQ(inbox.size(), 0u);
}

// The one good request is queued before the snapshot, so the comparisons at the end cover a table
// that is in use, and its inbox must stay empty throughout.
TEST(EventManager, MalformedBlocksAndBadSessionsAreRefused) {
    EventRoot root;
    Inbox inbox;
    const uint32_t session = open_session();
    const uint32_t closed = open_session();
    // Leaves an id that was valid a moment ago, to be tried below along with the ids that never
    // were.
    EVT_close_session(closed);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    ASSERT_NE(queue_events(session, "db", {{"E", 5}}, inbox, 1, status), 0u);
    const std::vector<uint8_t> before = EVT_table_copy_for_tests();

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool null_block;
    };
    const Case malformed[] = {
        {"empty", {}, false},
        {"null with a length", {1, 1, 'A', 0, 0, 0, 0}, true},
        {"name past the end", {1, 5, 'A', 'B'}, false},
        {"count cut short", {1, 1, 'A', 0, 0}, false},
        {"length byte at the end", {1, 1, 'A', 0, 0, 0, 0, 9}, false},
    };
    for (const Case& c : malformed) {
        // A copy of just these bytes, so that a parser reading past the given length leaves the
        // buffer and a memory checker can notice.
        std::vector<uint8_t> exact = c.bytes;  // exactly the given length
        QEL_STATUS refused[QEL_STATUS_LENGTH] = {};
        // An empty block is passed as null with length 0, while the null_block case keeps its
        // length of 7 with no data behind it.
        const uint8_t* block = c.null_block || exact.empty() ? nullptr : exact.data();
        EXPECT_EQ(EVT_queue_interest(refused, session, 2, "db", exact.size(), block, Inbox::routine, inbox.slot(9)),
                  0u)
            << c.what;
        EXPECT_EQ(refused[0], 1);
        EXPECT_EQ(refused[1], qel_random) << c.what;
        EXPECT_EQ(status_text(refused), "malformed event parameter block") << c.what;
    }

    const std::vector<uint8_t> good = event_block({{"E", 0}});
    // Session ids are table offsets, so the bad ones include offsets that do not start a session
    // block: 0, the odd 12345, and session + 4, which points inside a live session. The id of the
    // closed session must fail too.
    for (uint32_t bad : {0u, 4u, 68u, 12345u, closed, session + 4}) {
        QEL_STATUS refused[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(EVT_queue_interest(refused, bad, 2, "db", good.size(), good.data(), Inbox::routine, inbox.slot(9)),
                  0u);
        EXPECT_EQ(status_text(refused), "invalid event session") << bad;
    }

    // A result block that would pass 65500 bytes.
    EventCounts many;
    // Each name has 251 to 253 characters and so fits the one-byte length. With the length byte
    // and four count bytes the 260 entries take 66970 bytes, and the version byte makes 66971,
    // above the limit.
    for (int i = 0; i < 260; ++i)
        many.emplace_back(std::string(250, 'a' + i % 26) + std::to_string(i), 0);
    QEL_STATUS refused[QEL_STATUS_LENGTH] = {};
    EXPECT_EQ(queue_events(session, "db", many, inbox, 9, refused), 0u);
    EXPECT_EQ(status_text(refused), "event parameter block too long");
    // A parent name longer than the table holds.
    const std::string huge(EVT_MAX_NAME + 1, 'p');
    EXPECT_EQ(queue_events(session, huge, {{"E", 0}}, inbox, 9, refused), 0u);
    EXPECT_EQ(status_text(refused), "event name too long");
    // Posting applies the same limit to the parent name as queueing does.
    EXPECT_EQ(EVT_post_event(refused, static_cast<uint32_t>(huge.size()), huge.data(), 1, "E", 1), qel_random);

    EXPECT_EQ(EVT_table_copy_for_tests(), before);
    EXPECT_FALSE(inbox.wait_for(1, 100));
    // Cancelling or closing what is not ours does nothing.
    EVT_cancel_interest(0);
    // Neither call returns a status, so the unchanged table is the evidence that unknown ids are
    // ignored.
    EVT_cancel_interest(999999);
    EVT_close_session(12345);
    EVT_close_session(closed);
    EXPECT_EQ(EVT_table_copy_for_tests(), before);
}

TEST(EventManager, CancelAndCloseTakeEverythingBack) {
    EventRoot root;
    Inbox inbox;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t one = open_session();
    const uint32_t two = open_session();
    // Taken with two sessions open and nothing queued, as the reference for the free-space sum at
    // the end.
    const std::vector<uint8_t> empty = EVT_table_copy_for_tests();

    // This request waits on A and B, and both events are also awaited by other requests.
    // Cancelling it must unlink its two interests and leave the others in their queues.
    const uint32_t cancelled = queue_events(one, "db", {{"A", 1}, {"B", 1}}, inbox, 1, status);
    ASSERT_NE(cancelled, 0u);
    ASSERT_NE(queue_events(one, "db", {{"B", 1}}, inbox, 2, status), 0u);
    ASSERT_NE(queue_events(two, "db", {{"A", 1}}, inbox, 3, status), 0u);
    ASSERT_NE(queue_events(two, "db2", {{"A", 1}}, inbox, 4, status), 0u);
    EXPECT_EQ(EVT_check_for_tests(), "");
    EVT_cancel_interest(cancelled);
    EVT_cancel_interest(cancelled);  // once only
    EXPECT_EQ(EVT_check_for_tests(), "");
    EXPECT_EQ(post_event("db", "A", 1), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    // Tag 1 was cancelled and tag 4 waits for A under another parent, so the post reaches tag 3
    // alone.
    EXPECT_EQ(inbox.at(0).tag, 3);
    EXPECT_EQ(post_event("db", "B", 1), 0);
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.at(1).tag, 2);
    EXPECT_FALSE(inbox.wait_for(3, 200));

    EVT_close_session(one);
    // Session two still has tag 4 waiting; closing the session has to drop that request too.
    EVT_close_session(two);
    const std::vector<uint8_t> closed = EVT_table_copy_for_tests();
    EXPECT_EQ(EVT_check_table(closed.data()), "");
    EXPECT_EQ(blocks_of(closed, EVT_TYPE_SESSION), 0u);
    EXPECT_EQ(blocks_of(closed, EVT_TYPE_EVENT), 0u);
    EXPECT_EQ(blocks_of(closed, EVT_TYPE_INTEREST), 0u);
    // All that is left is this process's block in front of the free space.
    EXPECT_EQ(EVT_free_space(closed.data()), header_of(closed)->evh_length - EVT_HEADER_SIZE - 60);
    // Two session blocks of 36 bytes account for the whole difference from the line above. Using
    // the later copy's length is fine as long as the table did not grow in between; growth would
    // make this fail.
    EXPECT_EQ(EVT_free_space(empty.data()), header_of(closed)->evh_length - EVT_HEADER_SIZE - 60 - 2 * 36);

    // The table is whole again after the process's block goes too.
    EVT_detach_table();
    // Attaching alone makes no process block, so the table should now hold nothing but its header
    // and free space.
    ASSERT_NE(EVT_attach_table(status), nullptr);
    const std::vector<uint8_t> detached = EVT_table_copy_for_tests();
    EXPECT_EQ(EVT_free_space(detached.data()), header_of(detached)->evh_length - EVT_HEADER_SIZE);
    EXPECT_EQ(EVT_check_table(detached.data()), "");
}

// A delivery routine that stays inside until it is let go.
struct Latch {
    // A promise can be set once only and throws the second time, so a latch serves a single
    // delivery.
    std::promise<void> entered;
    std::promise<void> release;
    // Built from the promise above, which must therefore stay declared before it, as members are
    // initialised in declaration order.
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<bool> returned{false};

    static void routine(void* argument, uint16_t, const uint8_t*) {
        auto* self = static_cast<Latch*>(argument);
        self->entered.set_value();
        // Bounded, so that a test which fails before letting go does not hold the watcher thread
        // for good.
        self->released.wait_for(std::chrono::seconds(30));
        // The last access to the latch; once the flag is seen, the latch may be deleted.
        self->returned.store(true);
    }
};

TEST(EventManager, CloseAndCancelDuringADeliveryWaitForItToEnd) {
    EventRoot root;
    Inbox inbox;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t session = open_session();
    // Heap objects, so that the sanitizers see any use after their end.
    auto* latch = new Latch;
    // This request and the next ask for 5 and stay pending, so there is something to cancel and
    // something to drop while the third one is being delivered.
    ASSERT_NE(queue_events(session, "db", {{"late", 5}}, inbox, 2, status), 0u);
    const uint32_t other = queue_events(session, "db", {{"later", 5}}, inbox, 3, status);
    ASSERT_NE(other, 0u);
    ASSERT_NE(queue_events(session, "db", {{"now", 0}}, Latch::routine, latch, status), 0u);
    // Goes on only when the routine is known to be inside; otherwise the close could run before
    // the delivery and the test would show nothing.
    ASSERT_EQ(latch->entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::atomic<bool> closed{false};
    std::atomic<bool> returned_first{false};
    // Runs in its own thread because the calls are expected to block until the main thread
    // releases the latch.
    std::thread closer([&] {
        EVT_cancel_interest(other);
        EVT_close_session(session);
        // Read directly after the close returns: true means the routine had finished by then, not
        // merely some time later.
        returned_first.store(latch->returned.load());
        closed.store(true);
    });
    // The close cannot be done while the routine is still inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(closed.load());
    latch->release.set_value();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(returned_first.load());
    // Only possible because the close has waited; a routine still running would now be using freed
    // memory.
    delete latch;

    // Posts of 10 exceed the 5 that was asked for, so either request would fire if it were still
    // in the table.
    EXPECT_EQ(post_event("db", "late", 10), 0);
    EXPECT_EQ(post_event("db", "later", 10), 0);
    EXPECT_FALSE(inbox.wait_for(1, 200));
    const std::vector<uint8_t> copy = EVT_table_copy_for_tests();
    EXPECT_EQ(EVT_check_table(copy.data()), "");
    EXPECT_EQ(sessions_in(copy), 0u);
    EXPECT_EQ(blocks_of(copy, EVT_TYPE_EVENT), 0u);
}

// When the wait runs out, close empties the session and marks it closed but leaves its block in
// place, because the delivery under way still needs it. The watcher thread frees the block after
// the routine returns.
TEST(EventManager, CloseThatGivesUpLeavesTheSessionToItsWatcher) {
    EventRoot root;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t session = open_session();
    auto* latch = new Latch;
    Inbox inbox;
    ASSERT_NE(queue_events(session, "db", {{"other", 5}}, inbox, 1, status), 0u);
    ASSERT_NE(queue_events(session, "db", {{"now", 0}}, Latch::routine, latch, status), 0u);
    ASSERT_EQ(latch->entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // A short wait: the routine outlasts it whatever its length.
    const EventCloseWait before = EVT_set_close_wait({4, 25});
    // The wait is a process-wide setting, so the guard puts it back even when an ASSERT leaves the
    // test early. The {4, 25} above comes to about 100 ms, against the latch's limit of 30
    // seconds.
    auto restore = make_scope_guard([&] { EVT_set_close_wait(before); });
    EXPECT_EQ(before.rounds, EVT_default_close_wait.rounds);
    EXPECT_EQ(before.round_ms, EVT_default_close_wait.round_ms);
    EVT_close_session(session);  // gives up
    EXPECT_FALSE(latch->returned.load());

    // Emptied, marked, and not freed while its routine runs.
    std::vector<uint8_t> copy = EVT_table_copy_for_tests();
    EXPECT_EQ(EVT_check_table(copy.data()), "");
    // An ASSERT, since the lines below read the block at the session's offset and that makes sense
    // only while it exists.
    ASSERT_EQ(sessions_in(copy), 1u);
    const auto* block = EVT_at<EventSessionBlock>(copy.data(), session);
    EXPECT_EQ(block->ses_header.hdr_type, EVT_TYPE_SESSION);
    // An exact comparison: both flags must be set and no other.
    EXPECT_EQ(block->ses_flags, EVT_SESSION_DELIVERING | EVT_SESSION_CLOSED);
    EXPECT_EQ(blocks_of(copy, EVT_TYPE_REQUEST), 0u);
    EXPECT_EQ(blocks_of(copy, EVT_TYPE_EVENT), 0u);
    // It is no longer open to anyone.
    EXPECT_EQ(queue_events(session, "db", {{"E", 0}}, inbox, 1, status), 0u);
    EXPECT_EQ(status_text(status), "invalid event session");

    latch->release.set_value();
    // One deadline shared by both loops, so the two waits together take about ten seconds at most.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!latch->returned.load() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(latch->returned.load());
    // The watcher frees it once the routine is back.
    bool freed = false;
    // The routine sets its flag just before it returns, so the block may still be there for a
    // moment and has to be polled for.
    while (!freed && Clock::now() < end) {
        copy = EVT_table_copy_for_tests();
        freed = sessions_in(copy) == 0;
        if (!freed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed);
    EXPECT_EQ(EVT_check_table(copy.data()), "");
    EXPECT_EQ(blocks_of(copy, EVT_TYPE_SESSION), 0u);
    // The watcher goes on serving the process.
    const uint32_t next = open_session();
    ASSERT_NE(queue_events(next, "db", {{"again", 0}}, inbox, 7, status), 0u);
    // The pending "other" request went with the closed session, so this first entry can only come
    // from the new session.
    EXPECT_TRUE(inbox.wait_for(1));
    delete latch;
}

// Here close is called on the thread that runs the delivery. Waiting for that delivery to end
// would be waiting for itself, so it must return promptly and leave the block to be freed after
// the routine is back.
TEST(EventManager, RoutineMayCloseItsOwnSession) {
    EventRoot root;
    struct Self {
        uint32_t session = 0;
        Inbox inbox;
        static void routine(void* argument, uint16_t, const uint8_t*) {
            auto* self = static_cast<Self*>(argument);
            const auto start = Clock::now();
            EVT_close_session(self->session);
            // The tag carries the verdict to the main thread: 1 if the close took under two
            // seconds, 0 if it took longer.
            self->inbox.add(std::chrono::duration<double>(Clock::now() - start).count() < 2.0 ? 1 : 0, {});
        }
    } self;
    // Has to be set before the request for A is queued, because that one is satisfied at once and
    // its routine reads the session.
    self.session = open_session();
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    Inbox others;
    // Still waiting when the routine closes the session; the post of 5 at the end would satisfy it
    // if it had survived.
    ASSERT_NE(queue_events(self.session, "db", {{"B", 3}}, others, 1, status), 0u);
    ASSERT_NE(queue_events(self.session, "db", {{"A", 0}}, Self::routine, &self, status), 0u);
    ASSERT_TRUE(self.inbox.wait_for(1));
    EXPECT_EQ(self.inbox.at(0).tag, 1);  // did not wait for itself
    const auto end = Clock::now() + std::chrono::seconds(10);
    std::vector<uint8_t> copy = EVT_table_copy_for_tests();
    while (sessions_in(copy) != 0 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        copy = EVT_table_copy_for_tests();
    }
    EXPECT_EQ(sessions_in(copy), 0u);
    EXPECT_EQ(EVT_check_table(copy.data()), "");
    EXPECT_EQ(post_event("db", "B", 5), 0);
    EXPECT_FALSE(others.wait_for(1, 200));
}

// Starts from a very small table so that 300 requests must enlarge it several times or by enough,
// then checks that requests queued before the growth are still found and delivered.
TEST(EventManager, TableGrowsWhenFull) {
    EventRoot root("EventMemSize = 1024\n");
    Inbox inbox;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t session = open_session();
    EXPECT_EQ(EVT_mapped_length_for_tests(), 1024u);
    for (int i = 0; i < 300; ++i)
        ASSERT_NE(queue_events(session, "db", {{"event" + std::to_string(i), 1}}, inbox, i, status), 0u)
            << i << " " << status_text(status);
    const uint32_t grown = EVT_mapped_length_for_tests();
    EXPECT_GT(grown, 1024u);
    // The table grows by whole steps, so the excess over the starting size is a multiple of the
    // step.
    EXPECT_EQ((grown - 1024) % EVT_TABLE_GROWTH, 0u);
    // A block larger than one step of growth.
    const std::string database(40000, 'd');
    ASSERT_NE(queue_events(session, database, {{"big", 0}}, inbox, 1000, status), 0u) << status_text(status);
    // The 40000-byte parent name needs at least two steps, which a single fixed enlargement would
    // not provide.
    EXPECT_GE(EVT_mapped_length_for_tests(), grown + 2 * EVT_TABLE_GROWTH);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.at(0).tag, 1000);
    EXPECT_EQ(EVT_check_for_tests(), "");
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(post_event("db", "event" + std::to_string(i), 1), 0);
    // The 300 posted events plus the "big" one, which was satisfied when it was queued.
    ASSERT_TRUE(inbox.wait_for(301));
    EXPECT_EQ(EVT_check_for_tests(), "");
}

TEST(EventManager, RunningOutOfRoomIsAnErrorStatus) {
    EventRoot root("EventMemSize = 1024\n");
    Inbox inbox;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const uint32_t session = open_session();
    ASSERT_NE(queue_events(session, "db", {{"first", 1}}, inbox, 1, status), 0u);
    ::setenv("KO_PLATFORM_FAIL", "region_set_length", 1);  // the table cannot grow

    std::vector<uint8_t> before;
    uint32_t id = 1;
    int queued = 0;
    // The loop ends on the first refused request, and that attempt is counted in queued as well.
    // More than 1 therefore means that at least one request fitted first.
    for (; queued < 200 && id; ++queued) {
        // Taken before each attempt, so after the loop it shows the table just before the call
        // that failed.
        before = EVT_table_copy_for_tests();
        // Two events per request, so that room can run out after some of the request's blocks have
        // been made and the call has to undo them.
        id = queue_events(session, "db", {{"e" + std::to_string(queued), 1}, {"f" + std::to_string(queued), 1}},
                          inbox, 100 + queued, status);
    }
    ASSERT_EQ(id, 0u) << "the table never ran out";
    EXPECT_GT(queued, 1);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], qel_random);
    EXPECT_EQ(status_text(status), "Event table space exhausted");
    EXPECT_NE(root.config().log().find("alloc_global: Event table space exhausted"), std::string::npos);
    // The failed call took back what it had made.
    const std::vector<uint8_t> after = EVT_table_copy_for_tests();
    // Compares layouts and not bytes, because space that was used and given back may hold other
    // contents.
    EXPECT_EQ(table_layout(after), table_layout(before));
    EXPECT_EQ(EVT_check_table(after.data()), "");
    EXPECT_EQ(EVT_mapped_length_for_tests(), 1024u);
    // A new session cannot be had either, and nothing else is harmed.
    QEL_STATUS refused[QEL_STATUS_LENGTH] = {};
    uint32_t extra = 1;
    // Gaps too small for a request may still take a few sessions, so it opens them until one is
    // refused. Forty blocks of 36 bytes make 1440, more than the whole table of 1024.
    for (int i = 0; i < 40 && extra; ++i)
        extra = EVT_open_session(refused);
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(status_text(refused), "Event table space exhausted");
    // Posting to an existing event needs no new block, so it still works in a full table.
    EXPECT_EQ(post_event("db", "first", 1), 0);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.at(0).tag, 1);

    // Once the table can grow again, so does the work.
    ::unsetenv("KO_PLATFORM_FAIL");
    // Asks for count 0, so it is delivered at once, which shows both that the table grew and that
    // the watcher follows it.
    ASSERT_NE(queue_events(session, "db", {{"more", 0}}, inbox, 2, status), 0u) << status_text(status);
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_GT(EVT_mapped_length_for_tests(), 1024u);
    EXPECT_EQ(EVT_check_for_tests(), "");
}

}  // namespace
