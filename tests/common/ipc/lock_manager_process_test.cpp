// lock_manager_process_test.cpp: the lock manager between two processes.
// The second process is this test program started again (fork and exec) to
// run LockManagerProcess.DISABLED_Child, which maps the same table through
// KOLVANE_LOCK and obeys one-line commands from a pipe.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/ipc/lock_manager.h"
#include "common/ipc/lock_table.h"
#include "common/process/named_mutex.h"
#include "tests/common/ipc/lock_manager_fixture.h"
#include "tests/support/child_process.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// ---- the child's side ----

struct ChildNotice {
    std::atomic<int32_t> request{0};
};

// The child's blocking routine: gives its lock up and says so.
int child_give_way(void* argument) {
    auto* notice = static_cast<ChildNotice*>(argument);
    const int32_t request = notice->request.exchange(0);
    if (request)
        LOCK_deq(request);
    child_reply("notice");
    return 0;
}

const uint8_t* bytes(const std::string& key) { return reinterpret_cast<const uint8_t*>(key.data()); }

// Keys of the storm: few, so that owners meet on them.
constexpr int kStormKeys = 6;

int storm_routine(void*) { return 0; }

// One thread of the storm: its two owners take, convert, lower, store into
// and release locks on the storm's keys at random, with and without waiting
// and blocking routines, a few at a time, until the process is killed.
void storm_thread(int32_t owners[2], unsigned seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> held[2];
    for (;;) {
        const int which = static_cast<int>(random() % 2);
        const int32_t owner = owners[which];
        std::vector<int32_t>& mine = held[which];
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        const unsigned choice = random() % 100;
        if (mine.empty() || choice < 40) {
            const std::string key = "s" + std::to_string(random() % kStormKeys);
            const bool child_lock = !mine.empty() && random() % 4 == 0;
            const int32_t request =
                LOCK_enqueue(0, child_lock ? mine.front() : 0, child_lock ? LOCK_SERIES_RELATION : LOCK_SERIES_PAGE,
                             bytes(key), static_cast<unsigned>(key.size()), static_cast<uint8_t>(1 + random() % 6),
                             random() % 2 ? storm_routine : nullptr, nullptr, static_cast<int32_t>(random() % 4),
                             static_cast<int16_t>(random() % 3 == 0 ? -1 : 0), status, owner);
            if (request)
                mine.push_back(request);
        } else if (choice < 55) {
            LOCK_change_level(mine[random() % mine.size()], static_cast<uint8_t>(1 + random() % 6),
                              static_cast<int16_t>(random() % 4 == 0 ? -1 : 0), storm_routine, nullptr, status);
        } else if (choice < 65) {
            const size_t index = random() % mine.size();
            if (LOCK_lower_level(mine[index], status) == 0)
                mine.erase(mine.begin() + static_cast<long>(index));
        } else if (choice < 72) {
            LOCK_store_data(mine[random() % mine.size()], static_cast<int32_t>(random() % 5));
        } else if (choice < 75) {
            LOCK_queue_owner_ast(storm_routine, nullptr, owner);
        } else {
            LOCK_deq(mine.front());
            mine.erase(mine.begin());
        }
        if (mine.size() > 3) {
            LOCK_deq(mine.front());
            mine.erase(mine.begin());
        }
    }
}

// The script's boundary count: the process kills itself when it reaches 0
// (armed with a positive count), or only counts (armed with 0).
std::atomic<long> g_boundaries_left{0};
std::atomic<long> g_boundaries_seen{0};

void count_boundary() {
    ++g_boundaries_seen;
    if (g_boundaries_left.load() > 0 && --g_boundaries_left == 0)
        ::kill(::getpid(), SIGKILL);
}

std::atomic<int32_t> g_give_way_request{0};

int script_give_way(void*) {
    if (const int32_t request = g_give_way_request.exchange(0))
        LOCK_deq(request);
    return 0;
}

// A fixed run over three owners that takes every path that changes the
// table's queues: new and existing locks, a wait that a blocking routine
// ends, a child lock with data, conversions up and down, a refused
// conversion, an owner's queued routine, and purges of owners holding locks.
// -> false when a step did not come out as it should.
bool run_script(QEL_STATUS* status) {
    int32_t a = 0, b = 0, c = 0;
    if (LOCK_register_owner(status, true, 300, LOCK_OWNER_ATTACHMENT, &a) != 0 ||
        LOCK_register_owner(status, true, 301, LOCK_OWNER_ATTACHMENT, &b) != 0 ||
        LOCK_register_owner(status, true, 302, LOCK_OWNER_ATTACHMENT, &c) != 0)
        return false;
    auto enq = [&](int32_t owner, const char* key, uint8_t mode, int16_t wait, LockBlockingRoutine routine,
                   int32_t parent = 0, int32_t data = 0) {
        return LOCK_enqueue(0, parent, parent ? LOCK_SERIES_RELATION : LOCK_SERIES_PAGE,
                            reinterpret_cast<const uint8_t*>(key), static_cast<unsigned>(std::strlen(key)), mode,
                            routine, nullptr, data, wait, status, owner);
    };
    const int32_t held = enq(a, "k1", LOCK_MODE_EXCLUSIVE, 0, script_give_way);
    g_give_way_request = held;
    const int32_t shared = enq(a, "k2", LOCK_MODE_PROTECTED_READ, 0, nullptr, 0, 3);
    const int32_t waited = enq(b, "k1", LOCK_MODE_SHARED_READ, 5, nullptr);
    const int32_t child = enq(a, "c1", LOCK_MODE_SHARED_WRITE, 0, nullptr, shared, 4);
    const int32_t reader = enq(b, "k2", LOCK_MODE_SHARED_READ, 0, nullptr);
    if (!held || !shared || !waited || !child || !reader)
        return false;
    if (!LOCK_change_level(waited, LOCK_MODE_EXCLUSIVE, 0, nullptr, nullptr, status) ||
        LOCK_change_level(reader, LOCK_MODE_EXCLUSIVE, 0, nullptr, nullptr, status))
        return false;
    LOCK_store_data(child, 9);
    if (LOCK_lower_level(waited, status) != LOCK_MODE_EXCLUSIVE)
        return false;
    LOCK_queue_owner_ast(script_give_way, nullptr, c);
    if (enq(c, "k2", LOCK_MODE_EXCLUSIVE, 0, nullptr) != 0)
        return false;
    LOCK_release_owner(status, &a);
    if (!LOCK_deq(reader))
        return false;
    LOCK_release_owner(status, &b);
    LOCK_release_owner(status, &c);
    return true;
}

TEST(LockManagerProcess, DISABLED_Child) {
    const char* conf = std::getenv("KO_CHILD_CONF");
    if (!child_open_pipes() || !conf)
        GTEST_SKIP() << "runs only as the second process of another test";
    CONF_set_file_optional(true);
    CONF_reload_for_tests(conf);
    DIR_reset_for_tests();

    std::vector<int32_t> owners;
    std::vector<ChildNotice*> notices;
    std::string line;
    while (child_read_command(line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (verb == "owner") {
            int32_t id = 0, handle = 0;
            words >> id;
            if (LOCK_register_owner(status, true, id, LOCK_OWNER_ATTACHMENT, &handle) == 0) {
                owners.push_back(handle);
                child_reply("owner " + std::to_string(handle));
            } else {
                child_reply("fail " + std::to_string(status[1]));
            }
        } else if (verb == "enq") {
            // enq <owner> <key> <mode> <wait> <routine 0/1> <data>
            int32_t owner = 0, mode = 0, wait = 0, routine = 0, data = 0;
            std::string key;
            words >> owner >> key >> mode >> wait >> routine >> data;
            ChildNotice* notice = routine ? new ChildNotice : nullptr;
            const int32_t request =
                LOCK_enqueue(0, 0, LOCK_SERIES_PAGE, bytes(key), static_cast<unsigned>(key.size()),
                             static_cast<uint8_t>(mode), routine ? child_give_way : nullptr, notice, data,
                             static_cast<int16_t>(wait), status, owner);
            if (notice) {
                notice->request = request;
                notices.push_back(notice);
            }
            child_reply(request ? "enq " + std::to_string(request) : "fail " + std::to_string(status[1]));
        } else if (verb == "deq") {
            int32_t request = 0;
            words >> request;
            child_reply(std::string("deq ") + (LOCK_deq(request) ? "1" : "0"));
        } else if (verb == "fetch") {
            int32_t owner = 0;
            std::string key;
            words >> owner >> key;
            child_reply("fetch " + std::to_string(LOCK_fetch_data_by_key(0, LOCK_SERIES_PAGE, bytes(key),
                                                                    static_cast<unsigned>(key.size()), owner)));
        } else if (verb == "churn") {
            // churn <owner> <count>: distinct keys taken and kept, each one
            // checked by its data.
            int32_t owner = 0, count = 0;
            words >> owner >> count;
            bool ok = true;
            for (int32_t i = 0; i < count && ok; ++i) {
                const std::string key = "c" + std::to_string(i);
                const int32_t request = LOCK_enqueue(0, 0, LOCK_SERIES_PAGE, bytes(key),
                                                     static_cast<unsigned>(key.size()), LOCK_MODE_PROTECTED_READ,
                                                     nullptr, nullptr, i + 1, 0, status, owner);
                ok = request != 0 && LOCK_fetch_data(request) == i + 1;
            }
            child_reply(ok ? "churn ok" : "churn failed " + std::to_string(status[1]));
        } else if (verb == "length") {
            child_reply("length " + std::to_string(LOCK_mapped_length_for_tests()));
        } else if (verb == "abandon") {
            // abandon <node> <prior> <next>: take the table mutex, leave the
            // removal of node half done, and die holding it.
            uint32_t node = 0, prior = 0, next = 0;
            words >> node >> prior >> next;
            int32_t none = 0;
            LOCK_register_owner(status, false, 0, 0, &none);
            NamedMutex mutex;
            if (SYNC_named_mutex_init(&mutex, LOCK_TABLE_FILE) != 0 || SYNC_named_mutex_lock(&mutex) != 0) {
                child_reply("fail mutex");
                continue;
            }
            void* base = LOCK_table_base_for_tests();
            auto* header = LOCK_header(base);
            header->lhb_active_owner = static_cast<int32_t>(node - offsetof(LockOwner, own_lhb_owners));
            LOCK_at<LockSecondaryHeader>(base, header->lhb_secondary)->shb_remove_node = node;
            LOCK_at<OffsetQueue>(base, prior)->srq_forward = next;
            ::kill(::getpid(), SIGKILL);
        } else if (verb == "script") {
            // script <n>: the fixed run, killed at the n-th start or end of a
            // queue operation (counting those of the purges at mapping), or
            // with 0 run through: "done <boundaries>".
            long boundaries = 0;
            words >> boundaries;
            g_boundaries_left = boundaries;
            LOCK_set_queue_hook_for_tests(count_boundary);
            const bool ran = run_script(status);
            LOCK_set_queue_hook_for_tests(nullptr);
            child_reply(ran ? "done " + std::to_string(g_boundaries_seen.load()) : "fail " + std::to_string(status[1]));
        } else if (verb == "storm") {
            // storm <seed>: four owners in two threads lock at random until
            // the process is killed.
            unsigned seed = 0;
            words >> seed;
            static int32_t storm_owners[4] = {};
            bool registered = true;
            for (int i = 0; i < 4 && registered; ++i)
                registered = LOCK_register_owner(status, true, 200 + i, LOCK_OWNER_ATTACHMENT, &storm_owners[i]) == 0;
            if (!registered) {
                child_reply("fail " + std::to_string(status[1]));
                continue;
            }
            child_reply("storming");
            std::thread other(storm_thread, storm_owners + 2, seed + 1);
            other.detach();
            storm_thread(storm_owners, seed);
        } else if (verb == "exit") {
            for (int32_t& owner : owners)
                LOCK_release_owner(nullptr, &owner);
            LOCK_unmap_table();
            child_reply("bye");
            break;
        } else {
            child_reply("fail unknown " + verb);
        }
    }
    for (ChildNotice* notice : notices)
        delete notice;
}

// ---- the parent's side ----

class Child : public ChildProcess {
public:
    explicit Child(LockRoot& root)
        : ChildProcess("LockManagerProcess.DISABLED_Child", {{"KO_CHILD_CONF", root.conf_file()}}) {}

    std::string command(const std::string& line, int timeout_ms = 15000) {
        send(line);
        return read_line(timeout_ms);
    }

    // Asks the child to release its owners and end; -> true for a clean exit.
    bool finish() { return command("exit") == "bye" && exited_cleanly(); }
};

int32_t child_owner(Child& child, int32_t id) {
    const long long handle = Child::number(child.command("owner " + std::to_string(id)), "owner");
    EXPECT_GT(handle, 0);
    return static_cast<int32_t>(handle);
}

std::string enq_command(int32_t owner, const std::string& key, int mode, int wait, bool routine = false,
                        int32_t data = 0) {
    return "enq " + std::to_string(owner) + " " + key + " " + std::to_string(mode) + " " + std::to_string(wait) +
           " " + (routine ? "1" : "0") + " " + std::to_string(data);
}

TEST(LockManagerProcess, ConflictTimeoutAndModeOne) {
    LockRoot root;
    TestOwner parent(1);
    Child child(root);
    const int32_t owner = child_owner(child, 100);
    const long long held = Child::number(child.command(enq_command(owner, "K", LOCK_MODE_EXCLUSIVE, 0)), "enq");
    ASSERT_GT(held, 0);

    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    EXPECT_EQ(lock_key(parent.handle, "K", LOCK_MODE_EXCLUSIVE, 0, status), 0);
    EXPECT_EQ(status[1], qel_lock_conflict);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_key(parent.handle, "K", LOCK_MODE_PROTECTED_READ, -2, status), 0);
    const double waited = seconds_since(start);
    EXPECT_EQ(status[1], qel_lock_timeout);
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 10.0);
    const int32_t null_lock = lock_key(parent.handle, "K", LOCK_MODE_NULL, 0, status);
    EXPECT_NE(null_lock, 0);

    // The child's conflict with our lock, the other way round.
    const int32_t ours = lock_key(parent.handle, "J", LOCK_MODE_SHARED_WRITE, 0, status);
    ASSERT_NE(ours, 0);
    EXPECT_EQ(child.command(enq_command(owner, "J", LOCK_MODE_PROTECTED_READ, 0)),
              "fail " + std::to_string(qel_lock_conflict));

    EXPECT_EQ(child.command("deq " + std::to_string(held)), "deq 1");
    const int32_t mine = lock_key(parent.handle, "K", LOCK_MODE_EXCLUSIVE, 0, status);
    EXPECT_NE(mine, 0);
    EXPECT_TRUE(child.finish());
    EXPECT_TRUE(LOCK_deq(mine));
    EXPECT_TRUE(LOCK_deq(ours));
    EXPECT_TRUE(LOCK_deq(null_lock));
}

class LockManagerProcessGrantOrder : public testing::TestWithParam<bool> {};

TEST_P(LockManagerProcessGrantOrder, NewcomerBehindAWaiterOfAnotherProcess) {
    const bool order = GetParam();
    LockRoot root(std::string("LockGrantOrder = ") + (order ? "1" : "0") + "\n");
    TestOwner holder(1), newcomer(2);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t held = lock_key(holder.handle, "db", LOCK_MODE_SHARED_READ, 0, status);
    ASSERT_NE(held, 0);
    Child child(root);
    const int32_t owner = child_owner(child, 100);
    child.send(enq_command(owner, "db", LOCK_MODE_EXCLUSIVE, -20));
    ASSERT_TRUE(eventually([] { return header_word(&LockHeader::lhb_waits) == 1; }));

    const int32_t shared = lock_key(newcomer.handle, "db", LOCK_MODE_SHARED_READ, 0, status);
    EXPECT_EQ(shared == 0, order);
    const int32_t null_lock = lock_key(newcomer.handle, "db", LOCK_MODE_NULL, 0, status);
    EXPECT_NE(null_lock, 0);
    EXPECT_TRUE(LOCK_deq(held));
    if (shared) {
        EXPECT_TRUE(LOCK_deq(shared));
    }
    const long long granted = Child::number(child.read_line(), "enq");
    EXPECT_GT(granted, 0);
    EXPECT_EQ(child.command("deq " + std::to_string(granted)), "deq 1");
    EXPECT_TRUE(child.finish());
    EXPECT_TRUE(LOCK_deq(null_lock));
}

INSTANTIATE_TEST_SUITE_P(Flag, LockManagerProcessGrantOrder, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

TEST(LockManagerProcess, DeadlockBetweenProcessesHasOneVictim) {
    LockRoot root("DeadlockTimeout = 1\n");
    TestOwner parent(1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t x = lock_key(parent.handle, "X", LOCK_MODE_EXCLUSIVE, 0, status);
    ASSERT_NE(x, 0);
    Child child(root);
    const int32_t owner = child_owner(child, 100);
    const long long y = Child::number(child.command(enq_command(owner, "Y", LOCK_MODE_EXCLUSIVE, 0)), "enq");
    ASSERT_GT(y, 0);

    child.send(enq_command(owner, "X", LOCK_MODE_EXCLUSIVE, 1));
    ASSERT_TRUE(eventually([] { return header_word(&LockHeader::lhb_waits) == 1; }));
    std::future<std::pair<int32_t, QEL_STATUS>> ours = std::async(std::launch::async, [&] {
        QEL_STATUS own[QEL_STATUS_LENGTH] = {};
        const int32_t request = lock_key(parent.handle, "Y", LOCK_MODE_EXCLUSIVE, 1, own);
        return std::make_pair(request, request ? QEL_STATUS{0} : own[1]);
    });

    // Whichever side is chosen gives up its own lock so the other goes on.
    std::string child_reply;
    bool parent_done = false;
    std::pair<int32_t, QEL_STATUS> parent_result{0, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && (child_reply.empty() || !parent_done)) {
        if (child_reply.empty()) {
            child_reply = child.read_line(100);
            if (child_reply == "fail " + std::to_string(qel_deadlock))
                child.send("deq " + std::to_string(y));
        }
        if (!parent_done && ours.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            parent_done = true;
            parent_result = ours.get();
            if (!parent_result.first)
                LOCK_deq(x);
        }
    }
    if (!parent_done) {
        LOCK_deq(x);
        child.send("deq " + std::to_string(y));
        ours.wait();
    }
    ASSERT_TRUE(parent_done);
    ASSERT_FALSE(child_reply.empty());
    const bool child_lost = child_reply == "fail " + std::to_string(qel_deadlock);
    const bool parent_lost = parent_result.first == 0;
    EXPECT_NE(child_lost, parent_lost) << child_reply;
    if (parent_lost)
        EXPECT_EQ(parent_result.second, qel_deadlock);
    else
        EXPECT_EQ(child.read_line(), "deq 1");
    EXPECT_EQ(header_word(&LockHeader::lhb_deadlocks), 1u);
    EXPECT_TRUE(child.finish());
    if (!parent_lost) {
        EXPECT_TRUE(LOCK_deq(parent_result.first));
        EXPECT_TRUE(LOCK_deq(x));
    }
}

TEST(LockManagerProcess, BlockingNoticeReachesAnotherProcess) {
    LockRoot root;
    TestOwner parent(1);
    Child child(root);
    const int32_t owner = child_owner(child, 100);
    ASSERT_GT(Child::number(child.command(enq_command(owner, "K", LOCK_MODE_EXCLUSIVE, 0, true)), "enq"), 0);

    // The child's watcher runs its routine, which lets the lock go.
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const auto start = std::chrono::steady_clock::now();
    const int32_t got = lock_key(parent.handle, "K", LOCK_MODE_EXCLUSIVE, -10, status);
    EXPECT_NE(got, 0) << status[1];
    EXPECT_LT(seconds_since(start), 8.0);
    EXPECT_EQ(child.read_line(), "notice");
    EXPECT_GE(header_word(&LockHeader::lhb_blocks), 1u);
    EXPECT_TRUE(child.finish());
    EXPECT_TRUE(LOCK_deq(got));
}

TEST(LockManagerProcess, TableGrowsWhileAnotherProcessWorks) {
    LockRoot root("LockMemSize = 32768\n");
    TestOwner parent(1);
    Child child(root);
    const int32_t owner = child_owner(child, 100);
    EXPECT_EQ(child.command("length"), "length 32768");

    // Both processes fill the table at once; each follows the other's growth.
    child.send("churn " + std::to_string(owner) + " 1500");
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    for (int i = 0; i < 1500; ++i)
        ASSERT_NE(lock_key(parent.handle, "p" + std::to_string(i), LOCK_MODE_PROTECTED_READ, 0, status, nullptr,
                           nullptr, i + 1),
                  0)
            << i << " " << status[1];
    EXPECT_EQ(child.read_line(30000), "churn ok");

    const uint32_t length = table_header()->lhb_length;
    EXPECT_GE(length, 32768u + 5 * 32768u);
    // The child reads a lock made far beyond its first view.
    EXPECT_EQ(child.command("fetch " + std::to_string(owner) + " p1499"), "fetch 1500");
    EXPECT_EQ(child.command("length"), "length " + std::to_string(length));
    // And we follow the child's last growth on our next acquire.
    const std::string key = "c1499";
    EXPECT_EQ(LOCK_fetch_data_by_key(0, LOCK_SERIES_PAGE, reinterpret_cast<const uint8_t*>(key.data()),
                                     static_cast<unsigned>(key.size()), parent.handle),
              1500);
    EXPECT_EQ(LOCK_mapped_length_for_tests(), length);
    EXPECT_TRUE(child.finish());
}

TEST(LockManagerProcess, KilledHolderIsPurged) {
    LockRoot root("DeadlockTimeout = 1\n");
    TestOwner parent(1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};

    // Killed while we wait for its lock.
    {
        Child child(root);
        const int32_t owner = child_owner(child, 100);
        ASSERT_GT(Child::number(child.command(enq_command(owner, "K", LOCK_MODE_EXCLUSIVE, 0)), "enq"), 0);
        ASSERT_GT(Child::number(child.command(enq_command(owner, "L", LOCK_MODE_EXCLUSIVE, 0)), "enq"), 0);
        std::future<int32_t> waiter = std::async(std::launch::async, [&] {
            QEL_STATUS own[QEL_STATUS_LENGTH] = {};
            return lock_key(parent.handle, "K", LOCK_MODE_EXCLUSIVE, -20, own);
        });
        ASSERT_TRUE(eventually([] { return header_word(&LockHeader::lhb_waits) == 1; }));
        const int wait_status = child.kill_now();
        EXPECT_TRUE(WIFSIGNALED(wait_status));
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        const int32_t got = waiter.get();
        EXPECT_NE(got, 0);
        EXPECT_TRUE(LOCK_deq(got));
        // Its other lock went with it.
        const int32_t other = lock_key(parent.handle, "L", LOCK_MODE_EXCLUSIVE, 0, status);
        EXPECT_NE(other, 0);
        EXPECT_TRUE(LOCK_deq(other));
    }
    // Killed before anyone asks: the first waiter purges it.
    {
        Child child(root);
        const int32_t owner = child_owner(child, 101);
        ASSERT_GT(Child::number(child.command(enq_command(owner, "M", LOCK_MODE_EXCLUSIVE, 0)), "enq"), 0);
        child.kill_now();
        const auto start = std::chrono::steady_clock::now();
        const int32_t got = lock_key(parent.handle, "M", LOCK_MODE_EXCLUSIVE, -10, status);
        EXPECT_NE(got, 0);
        EXPECT_LT(seconds_since(start), 5.0);
        EXPECT_TRUE(LOCK_deq(got));
    }
    // A live holder is never purged, however long the wait, nor by a
    // registration of ours under the same identity.
    {
        Child child(root);
        const int32_t owner = child_owner(child, 102);
        const long long held = Child::number(child.command(enq_command(owner, "N", LOCK_MODE_EXCLUSIVE, 0)), "enq");
        ASSERT_GT(held, 0);
        EXPECT_EQ(lock_key(parent.handle, "N", LOCK_MODE_EXCLUSIVE, -3, status), 0);
        EXPECT_EQ(status[1], qel_lock_timeout);
        TestOwner same(102);
        EXPECT_EQ(lock_key(same.handle, "N", LOCK_MODE_EXCLUSIVE, 0, status), 0);
        EXPECT_EQ(status[1], qel_lock_conflict);
        EXPECT_EQ(child.command("deq " + std::to_string(held)), "deq 1");
        EXPECT_TRUE(child.finish());
    }
}

TEST(LockManagerProcess, AbandonedMutexIsRepaired) {
    LockRoot root;
    TestOwner a(1), b(2), c(3);
    const uint32_t link_a = static_cast<uint32_t>(a.handle) + offsetof(LockOwner, own_lhb_owners);
    const uint32_t link_b = static_cast<uint32_t>(b.handle) + offsetof(LockOwner, own_lhb_owners);
    const uint32_t link_c = static_cast<uint32_t>(c.handle) + offsetof(LockOwner, own_lhb_owners);
    void* base = LOCK_table_base_for_tests();
    ASSERT_EQ(LOCK_at<OffsetQueue>(base, link_a)->srq_forward, link_b);

    // The child dies holding the mutex in the middle of unlinking b.
    {
        Child child(root);
        child.send("abandon " + std::to_string(link_b) + " " + std::to_string(link_a) + " " + std::to_string(link_c));
        const int wait_status = child.wait_exit();
        ASSERT_NE(wait_status, -1);
        EXPECT_TRUE(WIFSIGNALED(wait_status));
    }
    EXPECT_EQ(LOCK_at<OffsetQueue>(base, link_a)->srq_forward, link_c);
    EXPECT_EQ(LOCK_at<OffsetQueue>(base, link_c)->srq_backward, link_b);  // not yet repaired

    // The next taker of the table finishes the removal and logs it.
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const int32_t request = lock_key(a.handle, "K", LOCK_MODE_EXCLUSIVE, 0, status);
    EXPECT_NE(request, 0);
    base = LOCK_table_base_for_tests();
    LockHeader* header = LOCK_header(base);
    auto* second = LOCK_at<LockSecondaryHeader>(base, header->lhb_secondary);
    EXPECT_EQ(second->shb_remove_node, 0u);
    EXPECT_EQ(LOCK_at<OffsetQueue>(base, link_c)->srq_backward, link_a);
    EXPECT_EQ(LOCK_at<OffsetQueue>(base, link_b)->srq_forward, link_b);
    EXPECT_EQ(LOCK_at<OffsetQueue>(base, link_b)->srq_backward, link_b);
    auto* logged = LOCK_at<LockHistoryEntry>(base, second->shb_history - sizeof(LockHistoryEntry));
    EXPECT_EQ(logged->his_operation, LOCK_HIS_ACTIVE);
    EXPECT_EQ(logged->his_process, b.handle);
    EXPECT_EQ(header->lhb_active_owner, 0);
    EXPECT_TRUE(LOCK_deq(request));
}

// A child locking at random is killed at random points, again and again,
// some of the kills landing while it maps the table and purges the owners of
// the child killed before it.  After every kill the table is sound once it
// is taken (the repair of what the killed holder left included); a last
// child's purge leaves none of their locks behind.
TEST(LockManagerProcess, KilledAtRandomPointsLeavesASoundTable) {
    LockRoot root("DeadlockTimeout = 1\n");
    TestOwner parent(1);
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    char problem[256] = {};
    for (int round = 0; round < 30; ++round) {
        Child child(root);
        ASSERT_EQ(child.command("length"), "length 0") << "round " << round;
        child.send("storm " + std::to_string(random()));
        // Every other round the child is known to have mapped the table and
        // purged its predecessor's owners before it is killed.
        if (round % 2 == 0) {
            ASSERT_EQ(child.read_line(), "storming") << "round " << round;
        }
        ::usleep(static_cast<useconds_t>(random() % 40000));
        EXPECT_TRUE(WIFSIGNALED(child.kill_now())) << "round " << round;
        ASSERT_TRUE(LOCK_validate_table(problem, sizeof problem)) << "round " << round << ": " << problem;
    }
    {
        Child child(root);
        ASSERT_GT(child_owner(child, 500), 0);
        EXPECT_TRUE(child.finish());
    }
    ASSERT_TRUE(LOCK_validate_table(problem, sizeof problem)) << problem;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    for (int key = 0; key < kStormKeys; ++key) {
        const int32_t request = lock_key(parent.handle, "s" + std::to_string(key), LOCK_MODE_EXCLUSIVE, 0, status);
        EXPECT_NE(request, 0) << "key s" << key << " is still held";
        if (request) {
            EXPECT_TRUE(LOCK_deq(request));
        }
    }
    void* base = LOCK_table_base_for_tests();
    const uint32_t owners = offsetof(LockHeader, lhb_owners);
    EXPECT_EQ(LOCK_at<OffsetQueue>(base, owners)->srq_forward,
              static_cast<uint32_t>(parent.handle) + offsetof(LockOwner, own_lhb_owners));
    EXPECT_EQ(LOCK_at<OffsetQueue>(base, owners)->srq_backward,
              static_cast<uint32_t>(parent.handle) + offsetof(LockOwner, own_lhb_owners));
}

// The fixed run is killed at every start and every end of a queue operation
// in turn, its purges of the owners the run before it left included; each
// of the four shards takes every fourth boundary, so that they run side by
// side.  After each kill the table is sound once taken; a run after the last
// kill completes; and at the end nothing of the killed runs is held.
class LockManagerProcessKilledAtBoundary : public testing::TestWithParam<int> {};

TEST_P(LockManagerProcessKilledAtBoundary, LeavesASoundTable) {
    constexpr int kShards = 4;
    LockRoot root("DeadlockTimeout = 1\n");
    TestOwner parent(1);
    char problem[256] = {};
    long total = 0;
    {
        Child child(root);
        total = Child::number(child.command("script 0"), "done");
        ASSERT_GT(total, 20);
        EXPECT_TRUE(child.finish());
    }
    for (long boundary = 1 + GetParam(); boundary <= total; boundary += kShards) {
        Child child(root);
        const std::string reply = child.command("script " + std::to_string(boundary));
        if (reply.rfind("done", 0) == 0)
            break;  // the purges before it had less to do: nothing left to kill
        EXPECT_EQ(reply, "") << "boundary " << boundary;
        EXPECT_TRUE(WIFSIGNALED(child.kill_now())) << "boundary " << boundary;
        ASSERT_TRUE(LOCK_validate_table(problem, sizeof problem)) << "boundary " << boundary << ": " << problem;
    }
    {
        Child child(root);
        EXPECT_GE(Child::number(child.command("script 0"), "done"), total) << "a run after the purges";
        EXPECT_TRUE(child.finish());
    }
    ASSERT_TRUE(LOCK_validate_table(problem, sizeof problem)) << problem;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    for (const std::string key : {"k1", "k2"}) {
        const int32_t request = lock_key(parent.handle, key, LOCK_MODE_EXCLUSIVE, 0, status);
        EXPECT_NE(request, 0) << key << " is still held";
        if (request) {
            EXPECT_TRUE(LOCK_deq(request));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shard, LockManagerProcessKilledAtBoundary, testing::Range(0, 4));

}  // namespace
