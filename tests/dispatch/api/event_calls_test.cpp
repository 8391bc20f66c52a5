// event_calls_test.cpp: events through the API: two threads wait on
// different events, one posted by a transaction that commits in another
// process, and only its waiter wakes; a cancelled interest is never
// delivered; the database handle is checked first.
#include "dispatch/api/event_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/ipc/event_manager.h"
#include "tests/dispatch/api/api_root.h"
#include "tests/dispatch/api/objects_fixture.h"
#include "tests/support/child_process.h"

namespace Kolvane {
namespace {

using test::Bytes;

// Generous: only a fault keeps a wait from ending, and then the test
// fails instead of hanging.
constexpr auto kWatchdog = std::chrono::seconds(60);

// Something one thread sets and another waits for.
class Flag {
public:
    void set() {
        std::lock_guard<std::mutex> guard(lock_);
        set_ = true;
        changed_.notify_all();
    }
    bool is_set() {
        std::lock_guard<std::mutex> guard(lock_);
        return set_;
    }
    // true once set; false when the watchdog ran out first.
    bool wait() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kWatchdog, [&] { return set_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A thread waiting twice on one event: the first wait returns at once
// with the counts so far, the second when the event is posted again.
struct Waiter {
    explicit Waiter(const std::string& name) : events(test::event_block({name})) {}

    void run(qel_db_handle* database) {
        thread = std::thread([this, database] {
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            seen.assign(events.size(), 0);
            first_code = qel_wait_for_event(status, database, test::size16(events), events.data(), seen.data());
            ready.set();
            result.assign(events.size(), 0);
            code = qel_wait_for_event(status, database, test::size16(seen), seen.data(), result.data());
            woke.set();
        });
    }
    // Joins the thread, or leaves it behind when it never woke.
    void end() {
        if (woke.wait())
            thread.join();
        else
            thread.detach();
    }

    Bytes events;
    Bytes seen;
    Bytes result;
    QEL_LONG first_code = -1;
    QEL_LONG code = -1;
    Flag ready;
    Flag woke;
    std::thread thread;
};

// The event manager's state of this process (its table, its watcher and
// the wake-up object, named in this test's scratch root) ends with the
// test, so that the next test of the process starts it again in its own.
class EventCalls : public test::ObjectsTest {
protected:
    ~EventCalls() override {
        end_database();
        EVT_detach_table();
    }
};

// The child: attaches the file its parent names and, on "post NAME", runs
// a request posting that event in a transaction it commits.
TEST(EventCallsChild, DISABLED_Poster) {
    if (!test::child_open_pipes())
        GTEST_SKIP();
    test::ApiRoot root;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle db = 0;
    const test::Dpb login = test::Dpb().sysdba();
    std::string line;
    while (test::child_read_command(line)) {
        if (line.rfind("attach ", 0) == 0) {
            const std::string file = line.substr(7);
            const QEL_LONG code = qel_attach_database(status, 0, file.c_str(), &db,
                                                      static_cast<int16_t>(login.bytes().size()),
                                                      reinterpret_cast<const char*>(login.bytes().data()));
            test::child_reply("attached " + std::to_string(code));
        } else if (line.rfind("post ", 0) == 0) {
            const Bytes blr = test::post_blr(line.substr(5));
            qel_tr_handle transaction = 0;
            QEL_LONG code = qel_start_transaction(status, &transaction, 1, &db, 0, nullptr);
            if (!code)
                code = qel_transact_request(status, &db, &transaction, test::size16(blr), test::chars(blr), 0, nullptr,
                                            0, nullptr);
            if (!code)
                code = qel_commit_transaction(status, &transaction);
            test::child_reply("posted " + std::to_string(code));
        } else if (line == "exit") {
            test::child_reply("detached " + std::to_string(qel_detach_database(status, &db)));
            return;
        }
    }
}

TEST_F(EventCalls, OnlyTheWaiterOfAnEventPostedInAnotherProcessWakes) {
    test::ChildProcess child("EventCallsChild.DISABLED_Poster", {child_root()});
    child.send("attach " + path("objects.kdb"));
    ASSERT_EQ(child.read_line(), "attached 0");

    Waiter on_a("EV_A");
    Waiter on_b("EV_B");
    on_a.run(&db_);
    on_b.run(&db_);
    ASSERT_TRUE(on_a.ready.wait());
    ASSERT_TRUE(on_b.ready.wait());
    EXPECT_EQ(on_a.first_code, 0);
    EXPECT_EQ(on_b.first_code, 0);

    child.send("post EV_A");
    EXPECT_EQ(child.read_line(), "posted 0");
    EXPECT_TRUE(on_a.woke.wait()) << "the waiter of the posted event never woke";
    EXPECT_EQ(on_a.code, 0);
    EXPECT_EQ(test::first_count(on_a.result), test::first_count(on_a.seen) + 1);
    EXPECT_FALSE(on_b.woke.is_set()) << "woken by another wait's event";

    // Its own event, posted here after the other process's commit, wakes
    // the other; what it then holds is its own delivery, not a wake-up that
    // came with none.
    run_and_commit(test::post_blr("EV_B"));
    on_b.end();
    on_a.end();
    EXPECT_EQ(on_b.code, 0);
    EXPECT_EQ(test::first_count(on_b.result), test::first_count(on_b.seen) + 1);
    EXPECT_EQ(Bytes(on_b.result.begin(), on_b.result.begin() + 6), Bytes(on_b.events.begin(), on_b.events.begin() + 6));

    child.send("exit");
    EXPECT_EQ(child.read_line(), "detached 0");
    EXPECT_TRUE(child.exited_cleanly());
}

struct Deliveries {
    std::atomic<int> count{0};
    Flag arrived;
};

void count_delivery(void* argument, uint16_t, const unsigned char*) {
    auto* deliveries = static_cast<Deliveries*>(argument);
    ++deliveries->count;
    deliveries->arrived.set();
}

TEST_F(EventCalls, ACancelledInterestIsNeverDelivered) {
    const Bytes events = test::event_block({"EV_C"});
    Bytes seen(events.size());
    ASSERT_EQ(qel_wait_for_event(status(), &db_, test::size16(events), events.data(), seen.data()), 0) << status_text();

    Deliveries cancelled;
    QEL_LONG id = 0;
    ASSERT_EQ(qel_que_events(status(), &db_, &id, test::size16(seen), seen.data(), &count_delivery, &cancelled), 0)
        << status_text();
    EXPECT_NE(id, 0);
    ASSERT_EQ(qel_cancel_events(status(), &db_, &id), 0) << status_text();

    run_and_commit(test::post_blr("EV_C"));
    // This wait's delivery comes after the one the cancelled interest
    // would have had.
    Bytes result(events.size());
    ASSERT_EQ(qel_wait_for_event(status(), &db_, test::size16(seen), seen.data(), result.data()), 0);
    EXPECT_EQ(test::first_count(result), test::first_count(seen) + 1);
    EXPECT_EQ(cancelled.count, 0);

    // An interest left queued is delivered to its routine.
    Deliveries kept;
    ASSERT_EQ(qel_que_events(status(), &db_, &id, test::size16(seen), seen.data(), &count_delivery, &kept), 0);
    EXPECT_TRUE(kept.arrived.wait());
    EXPECT_EQ(kept.count, 1);
    EXPECT_EQ(cancelled.count, 0);
}

TEST_F(EventCalls, TheDatabaseHandleIsCheckedFirst) {
    const Bytes events = test::event_block({"EV_D"});
    Bytes result(events.size());
    qel_tr_handle& transaction = start();
    QEL_LONG id = 0;
    for (qel_db_handle bad : {qel_db_handle{0}, qel_db_handle{transaction}, qel_db_handle{0x7fffffff}}) {
        EXPECT_EQ(qel_que_events(status(), &bad, &id, test::size16(events), events.data(), &count_delivery, nullptr),
                  qel_bad_db_handle);
        EXPECT_EQ(qel_cancel_events(nullptr, &bad, &id), qel_bad_db_handle);
        EXPECT_EQ(qel_wait_for_event(status(), &bad, test::size16(events), events.data(), result.data()),
                  qel_bad_db_handle);
    }
    EXPECT_EQ(id, 0);
    // A block the event manager cannot read is its refusal, handed back.
    const Bytes malformed = {1, 9, 'E'};
    EXPECT_NE(qel_wait_for_event(status(), &db_, test::size16(malformed), malformed.data(), result.data()), 0);
}

}  // namespace
}  // namespace Kolvane
