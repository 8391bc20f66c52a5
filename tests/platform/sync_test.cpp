// sync_test.cpp: named events, mutexes and semaphores: existence and the
// liveness rule (holders that die leave a stale object), file modes and
// links, reset kinds, abandoned mutexes across processes and threads, waits
// over several objects, and generation waits shared by many waiters.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/object_file.h"
#include "platform/sync.h"
#include "tests/platform/shared_objects_fixture.h"

using namespace Kolvane::plat;
using ko_shm_test::fork_child;
using ko_shm_test::StepPipe;
using ko_shm_test::wait_child;

namespace {

// Gives a test fresh platform and lock directories through TempRoots. Named objects are backed by
// files below the platform root, so names used here cannot meet those of another test, and a test
// can inspect or plant the files directly.
class SyncTest : public testing::Test {
protected:
    ko_shm_test::TempRoots roots_;
};

// Uses lstat, so a link is reported as itself and not as its target. A failure gives 0, which
// matches none of the modes expected here.
unsigned mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(SyncTest, CreateReportsExistenceAndLastCloseRemovesTheName) {
    // Starts as true so that the false expected below must come from the call.
    bool existed = true;
    SyncObject* first = create_event("ready", true, false, &existed, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(existed);
    // Asks for the other reset kind and for an event that is already set, to show that a second
    // creator merely joins the live object.
    SyncObject* second = create_event("ready", false, true, &existed, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(existed);
    // The live object keeps its own state: the second creator's "set" is ignored.
    EXPECT_FALSE(event_is_set(first));
    // Set through one handle and seen through the other: both refer to one shared state.
    ASSERT_TRUE(set_event(second, nullptr));
    EXPECT_TRUE(event_is_set(first));

    const std::string file = object_file_path("event", "ready", nullptr);
    EXPECT_EQ(mode_of(roots_.platform() + "run/obj"), 0770u);
    EXPECT_EQ(mode_of(file), 0660u);

    // One handle is still open, so the name must stay usable. Only closing the last one removes
    // the file.
    close_object(first);
    OsError error;
    SyncObject* opened = open_event("ready", &error);
    ASSERT_NE(opened, nullptr);
    close_object(opened);
    close_object(second);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(open_event("ready", &error), nullptr);
    EXPECT_EQ(error.cond, Cond::not_found);
}

TEST_F(SyncTest, ObjectOfAKilledHolderIsStaleAndSetUpAnew) {
    StepPipe steps;
    // The child leaves its event set and its mutex owned, so state taken over by mistake would
    // show up in the parent as a set event or an abandoned mutex.
    const pid_t child = fork_child([&] {
        SyncObject* event = create_event("left", true, true, nullptr, nullptr);
        SyncObject* mutex = create_mutex("left", true, nullptr, nullptr);
        // Sent after both calls, so the parent kills the child only once the objects exist. An 'n'
        // fails the parent at once, without waiting for the time-out.
        steps.tell_parent(event && mutex ? 'y' : 'n');
        ::pause();
        return 0;
    });
    ASSERT_EQ(steps.from_child(), 'y');
    ko_shm_test::kill_child(child);

    // The files are still there, but nobody holds them.
    EXPECT_TRUE(std::filesystem::exists(object_file_path("event", "left", nullptr)));
    OsError error;
    // Opening goes by live holders and not by the file: the file exists, yet the answer is
    // not_found.
    EXPECT_EQ(open_event("left", &error), nullptr);
    EXPECT_EQ(error.cond, Cond::not_found);
    bool existed = true;
    SyncObject* event = create_event("left", true, false, &existed, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_FALSE(event_is_set(event));  // not the dead holder's state
    SyncObject* mutex = create_mutex("left", false, &existed, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_FALSE(existed);
    // A fresh mutex, not an abandoned one.
    EXPECT_EQ(wait_for(mutex, 0, nullptr).status, WaitStatus::signalled);
    // The zero-time wait above took the mutex, so this thread owns it and may release it.
    EXPECT_TRUE(release_mutex(mutex, nullptr));
    close_object(mutex);
    close_object(event);
}

TEST_F(SyncTest, LinksAndOverlongNamesAreRefused) {
    const std::string file = object_file_path("event", "linked", nullptr);
    ASSERT_FALSE(file.empty());
    const std::string target = roots_.dir() + "/target";
    // The link is planted at the exact path the event would use. This relies on object_file_path
    // having made the folder, since no object has been created yet in this test.
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    OsError error;
    EXPECT_EQ(create_event("linked", true, false, nullptr, &error), nullptr);
    EXPECT_EQ(error.cond, Cond::invalid);
    // The target did not exist before. Had the link been followed while creating the event, it
    // would exist now.
    EXPECT_FALSE(std::filesystem::exists(target));

    // One character more than the longest name allowed; it is refused, not cut short.
    const std::string too_long(kSyncMaxName + 1, 'n');
    EXPECT_EQ(create_event(too_long.c_str(), true, false, nullptr, &error), nullptr);
    EXPECT_EQ(error.cond, Cond::invalid);
}

TEST_F(SyncTest, NamesAreMadeFileSafeWithoutCollisions) {
    struct Case {
        const char* name;
        const char* safe;
    };
    // Unsafe characters become a percent sign and their hex code, so "/" gives %2F. The percent
    // sign is escaped too, as %25; without that, the names "a/b" and "a%2Fb" would share one file.
    // For ".." it is enough to escape the first dot.
    const Case cases[] = {
        {"plain_name-1.x", "plain_name-1.x"},
        {"a/b", "a%2Fb"},
        {"..", "%2E."},
        {"c:\\x y", "c%3A%5Cx%20y"},
        {"a%2Fb", "a%252Fb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(object_safe_name(c.name), c.safe) << c.name;
    // Long names keep a prefix and a hash, and two of them stay apart.
    const std::string a = std::string(250, 'x') + "a";
    // Differs from a only in character 251, beyond the 200 allowed for a file name, so a plain cut
    // would make the two equal. Only the hash keeps them apart.
    const std::string b = std::string(250, 'x') + "b";
    EXPECT_LE(object_safe_name(a.c_str()).size(), 200u);
    EXPECT_NE(object_safe_name(a.c_str()), object_safe_name(b.c_str()));
    SyncObject* one = create_event(a.c_str(), true, false, nullptr, nullptr);
    bool existed = true;
    // Opened while the first is still live: if both names led to the same file, existed would come
    // back true.
    SyncObject* two = create_event(b.c_str(), true, false, &existed, nullptr);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_FALSE(existed);
    close_object(one);
    close_object(two);
}

TEST_F(SyncTest, ManualAndAutomaticReset) {
    SyncObject* manual = create_event("manual", true, false, nullptr, nullptr);
    SyncObject* automatic = create_event("automatic", false, false, nullptr, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    // With nothing set, a poll with time 0 and a real wait of 20 ms must both end as timed_out.
    EXPECT_EQ(wait_for(manual, 0, nullptr).status, WaitStatus::timed_out);
    EXPECT_EQ(wait_for(manual, 20, nullptr).status, WaitStatus::timed_out);

    // The generation counts calls to set_event, so it is read before the set and compared with
    // exactly one more.
    const uint32_t generation = event_generation(manual);
    ASSERT_TRUE(set_event(manual, nullptr));
    EXPECT_EQ(event_generation(manual), generation + 1);
    EXPECT_EQ(wait_for(manual, 0, nullptr).status, WaitStatus::signalled);
    EXPECT_EQ(wait_for(manual, 0, nullptr).status, WaitStatus::signalled);  // stays set
    ASSERT_TRUE(reset_event(manual, nullptr));
    EXPECT_EQ(wait_for(manual, 0, nullptr).status, WaitStatus::timed_out);

    // One set lets one wait through: the first poll uses it up and the second finds the event
    // unset again.
    ASSERT_TRUE(set_event(automatic, nullptr));
    EXPECT_EQ(wait_for(automatic, 0, nullptr).status, WaitStatus::signalled);
    EXPECT_EQ(wait_for(automatic, 0, nullptr).status, WaitStatus::timed_out);  // taken by the wait

    OsError error;
    // An event given to a mutex call is invalid, which differs from the access_denied for a mutex
    // the caller does not own.
    EXPECT_FALSE(release_mutex(manual, &error));
    EXPECT_EQ(error.cond, Cond::invalid);
    close_object(manual);
    close_object(automatic);
}

TEST_F(SyncTest, EventSetInAnotherProcessWakesTheWaiter) {
    SyncObject* event = create_event("wake", false, false, nullptr, nullptr);
    ASSERT_NE(event, nullptr);
    StepPipe steps;
    // The child opens the event by name instead of using the inherited pointer, so the wake has to
    // pass through the shared object. Its exit codes 1 to 3 tell which step failed.
    const pid_t child = fork_child([&] {
        SyncObject* mine = open_event("wake", nullptr);
        if (!mine)
            return 1;
        if (steps.from_parent() != 'w')
            return 2;
        // Gives the parent time to block, so that a real wake-up is tested. The result does not
        // depend on it: an event set earlier stays set until a wait takes it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return set_event(mine, nullptr) ? 0 : 3;
    });
    steps.tell_child('w');
    EXPECT_EQ(wait_for(event, 5000, nullptr).status, WaitStatus::signalled);
    EXPECT_EQ(wait_child(child), 0);
    close_object(event);
}

TEST_F(SyncTest, MutexOfAKilledOwnerIsAbandonedAndOwnedByTheNextTaker) {
    // The parent keeps its handle open throughout, so the object stays live when the child dies.
    // That is why the mutex becomes abandoned here, while in the stale-object test it is set up
    // anew.
    SyncObject* mutex = create_mutex("table", false, nullptr, nullptr);
    ASSERT_NE(mutex, nullptr);
    StepPipe steps;
    const pid_t child = fork_child([&] {
        SyncObject* mine = open_mutex("table", nullptr);
        if (!mine || wait_for(mine, 1000, nullptr).status != WaitStatus::signalled)
            return 1;
        // Sent only after the child owns the mutex; without this step the parent's polls could run
        // first and succeed.
        steps.tell_parent('h');
        ::pause();
        return 0;
    });
    ASSERT_EQ(steps.from_child(), 'h');
    // Held by the child: a poll and a short wait both fail.
    EXPECT_EQ(wait_for(mutex, 0, nullptr).status, WaitStatus::timed_out);
    EXPECT_EQ(wait_for(mutex, 30, nullptr).status, WaitStatus::timed_out);
    ko_shm_test::kill_child(child);

    // abandoned is a successful wait: the caller now owns the mutex and must release it, but
    // learns that the previous owner never did.
    const WaitOutcome taken = wait_for(mutex, 5000, nullptr);
    EXPECT_EQ(taken.status, WaitStatus::abandoned);
    EXPECT_EQ(taken.index, 0);
    // The taker owns it (recursively) and can release it; it is whole again.
    EXPECT_EQ(wait_for(mutex, 0, nullptr).status, WaitStatus::signalled);
    // Two releases match the two takes, the abandoned one and the recursive one. A third has
    // nothing left to give back and fails with access_denied.
    EXPECT_TRUE(release_mutex(mutex, nullptr));
    EXPECT_TRUE(release_mutex(mutex, nullptr));
    OsError error;
    EXPECT_FALSE(release_mutex(mutex, &error));
    EXPECT_EQ(error.cond, Cond::access_denied);
    // Now plainly signalled: the abandoned mark is reported to one taker and then gone.
    EXPECT_EQ(wait_for(mutex, 0, nullptr).status, WaitStatus::signalled);
    EXPECT_TRUE(release_mutex(mutex, nullptr));
    close_object(mutex);
}

// The owner is a thread, not a process: the process lives on, but the thread ended without a
// release.
TEST_F(SyncTest, MutexLeftByAnEndedThreadIsAbandoned) {
    SyncObject* mutex = create_mutex("threads", false, nullptr, nullptr);
    ASSERT_NE(mutex, nullptr);
    SyncObject* other = open_mutex("threads", nullptr);
    ASSERT_NE(other, nullptr);
    std::thread owner([&] { EXPECT_EQ(wait_for(other, 1000, nullptr).status, WaitStatus::signalled); });
    // Joined before the wait, so the owner has surely taken the mutex and ended by then.
    owner.join();
    EXPECT_EQ(wait_for(mutex, 2000, nullptr).status, WaitStatus::abandoned);
    EXPECT_TRUE(release_mutex(mutex, nullptr));
    close_object(other);
    close_object(mutex);
}

TEST_F(SyncTest, InitiallyOwnedMutexAndClosingReleasesWhatTheHandleHolds) {
    bool existed = true;
    SyncObject* mutex = create_mutex("owned", true, &existed, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_FALSE(existed);
    SyncObject* other = open_mutex("owned", nullptr);
    ASSERT_NE(other, nullptr);
    std::atomic<int> status{-1};
    // Polled from another thread because this one is the owner, and a recursive take would succeed
    // here.
    std::thread probe([&] { status = static_cast<int>(wait_for(other, 0, nullptr).status); });
    probe.join();
    EXPECT_EQ(status.load(), static_cast<int>(WaitStatus::timed_out));
    close_object(mutex);  // still held: released, not left dangling
    // Expects signalled and not abandoned: closing the owning handle counts as a proper release.
    std::thread taker([&] {
        status = static_cast<int>(wait_for(other, 1000, nullptr).status);
        // Released on the thread that took it; if that thread ended while owning the mutex, it
        // would be left abandoned.
        release_mutex(other, nullptr);
    });
    taker.join();
    EXPECT_EQ(status.load(), static_cast<int>(WaitStatus::signalled));
    close_object(other);
}

TEST_F(SyncTest, SemaphoreCountsAndItsMaximum) {
    OsError error;
    // An initial count of 3 above a maximum of 2 is refused.
    EXPECT_EQ(create_semaphore("bad", 3, 2, nullptr, &error), nullptr);
    EXPECT_EQ(error.cond, Cond::invalid);
    SyncObject* semaphore = create_semaphore("slots", 1, 3, nullptr, nullptr);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(wait_for(semaphore, 0, nullptr).status, WaitStatus::signalled);
    EXPECT_EQ(wait_for(semaphore, 0, nullptr).status, WaitStatus::timed_out);
    int32_t previous = -1;
    // The first wait used up the initial count of 1, so this goes from 0 to the maximum of 3, and
    // previous reports the count before the release.
    EXPECT_TRUE(release_semaphore(semaphore, 3, &previous, nullptr));
    EXPECT_EQ(previous, 0);
    // Would make the count 4. The whole release is refused and the count stays at 3, which the
    // three waits below and the time-out after them confirm.
    EXPECT_FALSE(release_semaphore(semaphore, 1, &previous, &error));  // past the maximum
    EXPECT_EQ(error.cond, Cond::invalid);
    SyncObject* opened = open_semaphore("slots", nullptr);
    ASSERT_NE(opened, nullptr);
    // Taken through a second handle, then polled through the first: both draw on the same count.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(wait_for(opened, 0, nullptr).status, WaitStatus::signalled);
    EXPECT_EQ(wait_for(semaphore, 0, nullptr).status, WaitStatus::timed_out);
    close_object(opened);
    close_object(semaphore);
}

TEST_F(SyncTest, WaitAnyTakesTheFirstReadyObject) {
    // Only the mutex is ready at the start: both events are unset and the semaphore begins at 0.
    // The order matters, since the index in the outcome refers to it.
    SyncObject* objects[] = {
        create_event("a", false, false, nullptr, nullptr),
        create_semaphore("b", 0, 5, nullptr, nullptr),
        create_mutex("c", false, nullptr, nullptr),
        create_event(nullptr, true, false, nullptr, nullptr),  // anonymous
    };
    for (SyncObject* object : objects)
        ASSERT_NE(object, nullptr);
    // The mutex is free, so it is taken at once.
    WaitOutcome outcome = wait_any(4, objects, 0, nullptr);
    EXPECT_EQ(outcome.status, WaitStatus::signalled);
    EXPECT_EQ(outcome.index, 2);
    // Earlier ready objects come first.
    ASSERT_TRUE(release_semaphore(objects[1], 1, nullptr, nullptr));
    ASSERT_TRUE(set_event(objects[3], nullptr));
    outcome = wait_any(4, objects, 0, nullptr);
    // Objects 1, 2 and 3 are all ready now, the mutex because this thread owns it. The lowest
    // index wins, and only that object is changed.
    EXPECT_EQ(outcome.index, 1);
    outcome = wait_any(4, objects, 0, nullptr);
    // The previous wait used up the semaphore's single count, which leaves the mutex as the first
    // ready object.
    EXPECT_EQ(outcome.index, 2);  // recursive: its owner takes it again
    // Two of the three waits returned index 2, hence two releases. The wait that returned the
    // semaphore took no hold on the mutex.
    ASSERT_TRUE(release_mutex(objects[2], nullptr));
    ASSERT_TRUE(release_mutex(objects[2], nullptr));

    // An unset event and an empty semaphore: with nothing ready, the wait runs out its 20 ms.
    SyncObject* events[] = {objects[0], objects[1]};
    EXPECT_EQ(wait_any(2, events, 20, nullptr).status, WaitStatus::timed_out);
    OsError error;
    EXPECT_EQ(wait_any(0, events, 0, &error).status, WaitStatus::failed);
    // The array has just two entries, so the count must be refused before the list is read.
    EXPECT_EQ(wait_any(kSyncMaxWaitObjects + 1, events, 0, &error).status, WaitStatus::failed);
    for (SyncObject* object : objects)
        close_object(object);
}

TEST_F(SyncTest, WaitAnyIsWokenFromAnotherProcess) {
    // The child releases only the last object, so the parent is woken only if its wait covers the
    // whole list.
    SyncObject* objects[] = {
        create_event("x", false, false, nullptr, nullptr),
        create_event("y", false, false, nullptr, nullptr),
        create_semaphore("z", 0, 1, nullptr, nullptr),
    };
    for (SyncObject* object : objects)
        ASSERT_NE(object, nullptr);
    StepPipe steps;
    const pid_t child = fork_child([&] {
        SyncObject* z = open_semaphore("z", nullptr);
        if (!z || steps.from_parent() != 'g')
            return 1;
        // Lets the parent block first. A release that came earlier would still be counted, so the
        // outcome is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return release_semaphore(z, 1, nullptr, nullptr) ? 0 : 2;
    });
    steps.tell_child('g');
    const WaitOutcome outcome = wait_any(3, objects, 5000, nullptr);
    EXPECT_EQ(outcome.status, WaitStatus::signalled);
    EXPECT_EQ(outcome.index, 2);
    EXPECT_EQ(wait_child(child), 0);
    for (SyncObject* object : objects)
        close_object(object);
}

// Several waiters share one event by remembering the generation they last saw. A wait ends once
// the event has moved past that number, so one set serves them all and no waiter can use it up for
// another.
TEST_F(SyncTest, OneSetWakesEveryGenerationWaiter) {
    SyncObject* event = create_event("many", true, false, nullptr, nullptr);
    SyncObject* idle = create_event("idle", true, false, nullptr, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(idle, nullptr);
    // Read before the threads start, so a thread that begins to wait only after the set still sees
    // a newer generation and does not miss it.
    const uint32_t seen = event_generation(event);
    const uint32_t idle_seen = event_generation(idle);
    std::atomic<int> woken{0};
    std::thread waiters[4];
    for (int i = 0; i < 4; ++i) {
        waiters[i] = std::thread([&, i] {
            SyncObject* list[] = {idle, event};
            const uint32_t generations[] = {idle_seen, seen};
            // Threads 1 and 3 wait on both events, with the one that fires second in the list;
            // threads 0 and 2 wait on that event alone.
            const WaitOutcome outcome = i % 2 ? wait_generation(2, list, generations, 5000, nullptr)
                                              : wait_generation(1, &list[1], &generations[1], 5000, nullptr);
            if (outcome.status == WaitStatus::signalled)
                ++woken;
        });
    }
    // Gives the threads time to block so that one set really has to wake all four; the count would
    // be right without it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(set_event(event, nullptr));
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 4);
    // A generation already passed returns at once; one not yet reached waits.
    EXPECT_EQ(wait_generation(1, &event, &seen, 0, nullptr).status, WaitStatus::signalled);
    // The event is still set, since it resets by hand, yet waiting from the current generation
    // times out: wait_generation goes by the counter and not by the set state.
    const uint32_t now = event_generation(event);
    EXPECT_EQ(wait_generation(1, &event, &now, 10, nullptr).status, WaitStatus::timed_out);
    close_object(idle);
    close_object(event);
}

TEST_F(SyncTest, AnonymousObjectsAreNotFoundByName) {
    bool existed = true;
    SyncObject* anonymous = create_event("", true, false, &existed, nullptr);
    ASSERT_NE(anonymous, nullptr);
    EXPECT_FALSE(existed);
    OsError error;
    // The anonymous event is still open at this point, so not_found means that it cannot be
    // reached by name, not that it is gone.
    EXPECT_EQ(open_event("", &error), nullptr);
    EXPECT_EQ(error.cond, Cond::not_found);
    // Apart from the name, it sets and waits like any other event.
    ASSERT_TRUE(set_event(anonymous, nullptr));
    EXPECT_EQ(wait_for(anonymous, 0, nullptr).status, WaitStatus::signalled);
    close_object(anonymous);
}

// One hook covers the creation of different kinds: the event and the mutex both fail.
TEST_F(SyncTest, CreateFailureHook) {
    ::setenv("KO_PLATFORM_FAIL", "sync_create", 1);
    OsError error;
    EXPECT_EQ(create_event("e", true, false, nullptr, &error), nullptr);
    EXPECT_EQ(error.cond, Cond::access_denied);
    EXPECT_EQ(create_mutex("m", false, nullptr, &error), nullptr);
    ::unsetenv("KO_PLATFORM_FAIL");
}

}  // namespace
