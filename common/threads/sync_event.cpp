// sync_event.cpp: SyncEvent: each host object keeps the threads of this
// process that wait on it, so a signal of any watched event wakes a wait; an
// event posted by other processes waits on a named event's generation.
#include "common/threads/sync_event.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/process/process_signals.h"
#include "common/process/shared_region.h"
#include "platform/sync.h"

namespace Kolvane {

namespace {

// One waiting thread.  Signallers set `woken` under its mutex; the waiter
// clears it before it looks at the counts again.
struct EventWaiter {
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
};

}  // namespace

class SyncEventObject {
public:
    SyncEventObject() = default;
    explicit SyncEventObject(Kolvane::plat::SyncObject* named) : os_event(named) {}
    ~SyncEventObject() { Kolvane::plat::close_object(os_event); }
    SyncEventObject(const SyncEventObject&) = delete;
    SyncEventObject& operator=(const SyncEventObject&) = delete;

    // The named event through which other processes wake this one, or null
    // for an event of this process only.
    Kolvane::plat::SyncObject* const os_event = nullptr;

    // A waiter is linked into several events' lists at once, so each link
    // lives in a registration of its own rather than in the waiter.
    struct Registration {
        EventWaiter* waiter;
        Registration* next;
    };

    void add(Registration* entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        entry->next = waiters_;
        waiters_ = entry;
        registered_.fetch_add(1);
    }

    void remove(Registration* entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (Registration** link = &waiters_; *link; link = &(*link)->next) {
            if (*link == entry) {
                *link = entry->next;
                registered_.fetch_sub(1);
                return;
            }
        }
    }

    // A signaller counts the event up before it looks here, a waiter
    // registers before it looks at the count (both sequentially consistent):
    // a signal that finds nobody registered is seen by the waiter's look.
    void wake_all() {
        if (registered_.load() == 0)
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        for (Registration* entry = waiters_; entry; entry = entry->next) {
            std::lock_guard<std::mutex> waiter_guard(entry->waiter->mutex);
            entry->waiter->woken = true;
            entry->waiter->wake.notify_one();
        }
    }

private:
    std::mutex mutex_;
    Registration* waiters_ = nullptr;
    std::atomic<int32_t> registered_{0};
};

namespace {

int32_t* count_of(SyncEvent* event) { return event->counterpart ? &event->counterpart->count : &event->count; }

int32_t load_count(SyncEvent* event) { return std::atomic_ref<int32_t>(*count_of(event)).load(); }

bool reached(int32_t count, int32_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(count) - static_cast<uint32_t>(value)) >= 0;
}

// The id of this process, kept so that a signal need not ask the host; a
// forked child forgets it.
std::atomic<uint32_t> cached_process_id{0};

uint32_t this_process() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { cached_process_id.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    uint32_t id = cached_process_id.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<uint32_t>(::getpid());
        cached_process_id.store(id, std::memory_order_relaxed);
    }
    return id;
}

// How often a wait that mixes named events with events of this process only
// looks at the counts: the latter's signals do not wake a sleep on the
// former's generations.
constexpr int kMixedPollMs = 10;

// The wait when some of the events are posted from other processes: take
// every named event's generation, look at the counts, sleep until one of the
// generations moves; a signal after the look moves a generation taken before
// it, so none is lost.
template <typename Reached>
int wait_on_named(int count, SyncEvent* const* events, int named, int64_t timeout, Reached any_reached) {
    const bool limited = timeout > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeout / 1000 : 0);
    plat::SyncObject* objects[SYNC_max_wait_events];
    uint32_t generations[SYNC_max_wait_events];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i]->handle->os_event)
            objects[n++] = events[i]->handle->os_event;
    }
    const bool mixed = named < count;
    for (;;) {
        for (int i = 0; i < n; ++i)
            generations[i] = plat::event_generation(objects[i]);
        if (any_reached())
            return 0;
        int sleep_ms = plat::kWaitForever;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return SYNC_wait_timed_out;
            sleep_ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
        }
        if (mixed && (sleep_ms < 0 || sleep_ms > kMixedPollMs))
            sleep_ms = kMixedPollMs;
        plat::OsError error;
        if (plat::wait_generation(n, objects, generations, sleep_ms, &error).status == plat::WaitStatus::failed)
            return SYNC_wait_failed;
    }
}

}  // namespace

bool SYNC_event_init_local(SyncEvent* event, int32_t number) {
    const uint32_t me = this_process();
    event->owner_process = me;
    std::atomic_ref<int32_t>(event->count).store(0);
    event->number = number;
    event->counterpart = nullptr;
    event->handle = nullptr;
    if (number == 0) {
        event->handle = new SyncEventObject;
        return true;
    }
    Kolvane::plat::SyncObject* named = SYNC_process_signal_event(true, true, me, number);
    if (!named)
        return false;
    event->handle = new SyncEventObject(named);
    return true;
}

bool SYNC_event_init_shared(SyncEvent* event, int32_t number, const char* format, SyncEvent* counterpart,
                            bool clear_counterpart) {
    event->owner_process = this_process();
    std::atomic_ref<int32_t>(event->count).store(0);
    event->number = number;
    event->handle = nullptr;
    event->counterpart = counterpart;
    if (counterpart && clear_counterpart) {
        counterpart->owner_process = 0;
        std::atomic_ref<int32_t>(counterpart->count).store(0);
        counterpart->number = number;
        counterpart->handle = nullptr;
        counterpart->counterpart = nullptr;
    }
    const std::string name = SYNC_object_name(format, ("_event" + std::to_string(number)).c_str());
    Kolvane::plat::SyncObject* named = Kolvane::plat::create_event(name.c_str(), true, false, nullptr, nullptr);
    if (!named)
        return false;
    event->handle = new SyncEventObject(named);
    return true;
}

int32_t SYNC_event_reset(SyncEvent* event) {
    // Waits follow the named event's generation, not its set state, so the
    // reset cannot take a wake-up from any waiter.
    if (event->handle && event->handle->os_event)
        Kolvane::plat::reset_event(event->handle->os_event, nullptr);
    return static_cast<int32_t>(static_cast<uint32_t>(load_count(event)) + 1u);
}

int SYNC_event_signal(SyncEvent* event) {
    std::atomic_ref<int32_t>(*count_of(event)).fetch_add(1);
    const uint32_t owner = std::atomic_ref<uint32_t>(event->owner_process).load();
    if (owner != this_process()) {
        // The record lives in shared memory and its handle belongs to the
        // owner: wake the owner through its process signal event.
        if (event->number != 0)
            SYNC_post_process_signal(owner, event->number, nullptr);
        return 0;
    }
    if (event->handle) {
        event->handle->wake_all();
        if (event->handle->os_event)
            Kolvane::plat::set_event(event->handle->os_event, nullptr);
    }
    return 0;
}

int SYNC_event_wait_many(int count, SyncEvent* const* events, const int32_t* values, int64_t timeout) {
    if (count < 1 || count > SYNC_max_wait_events)
        return SYNC_wait_failed;
    for (int i = 0; i < count; ++i) {
        if (!events[i] || !events[i]->handle)
            return SYNC_wait_failed;
    }
    auto any_reached = [&] {
        for (int i = 0; i < count; ++i) {
            if (reached(load_count(events[i]), values[i]))
                return true;
        }
        return false;
    };
    if (any_reached())
        return 0;

    int named = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i]->handle->os_event)
            ++named;
    }
    if (named > 0)
        return wait_on_named(count, events, named, timeout, any_reached);

    const bool limited = timeout > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeout / 1000 : 0);

    // Register first, then look at the counts: a signal after the look finds
    // the waiter registered and wakes it; one before it shows in the counts.
    EventWaiter waiter;
    SyncEventObject::Registration entries[SYNC_max_wait_events];
    for (int i = 0; i < count; ++i) {
        entries[i].waiter = &waiter;
        events[i]->handle->add(&entries[i]);
    }
    int result = SYNC_wait_timed_out;
    for (;;) {
        if (any_reached()) {
            result = 0;
            break;
        }
        std::unique_lock<std::mutex> guard(waiter.mutex);
        if (limited) {
            if (!waiter.wake.wait_until(guard, deadline, [&] { return waiter.woken; })) {
                guard.unlock();
                if (any_reached())
                    result = 0;
                break;
            }
        } else {
            waiter.wake.wait(guard, [&] { return waiter.woken; });
        }
        waiter.woken = false;
    }
    for (int i = 0; i < count; ++i)
        events[i]->handle->remove(&entries[i]);
    return result;
}

void SYNC_event_close(SyncEvent* event) {
    delete event->handle;
    event->handle = nullptr;
}

}  // namespace Kolvane
