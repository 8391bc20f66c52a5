// sync_event.cpp: the process-local half of SyncEvent.  Each host object
// keeps the list of threads waiting on it; a wait registers one waiter with
// every event it watches, so a signal of any of them wakes it.
#include "common/sync_event.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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
    }

    void remove(Registration* entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (Registration** link = &waiters_; *link; link = &(*link)->next) {
            if (*link == entry) {
                *link = entry->next;
                return;
            }
        }
    }

    void wake_all() {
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
};

namespace {

int32_t* count_of(SyncEvent* event) { return event->counterpart ? &event->counterpart->count : &event->count; }

int32_t load_count(SyncEvent* event) { return std::atomic_ref<int32_t>(*count_of(event)).load(); }

bool reached(int32_t count, int32_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(count) - static_cast<uint32_t>(value)) >= 0;
}

}  // namespace

bool SYNC_event_init_local(SyncEvent* event, int32_t number) {
    event->owner_process = static_cast<uint32_t>(::getpid());
    std::atomic_ref<int32_t>(event->count).store(0);
    event->number = number;
    event->counterpart = nullptr;
    event->handle = new SyncEventObject;
    return true;
}

int32_t SYNC_event_reset(SyncEvent* event) {
    return static_cast<int32_t>(static_cast<uint32_t>(load_count(event)) + 1u);
}

int SYNC_event_signal(SyncEvent* event) {
    std::atomic_ref<int32_t>(*count_of(event)).fetch_add(1);
    if (event->handle)
        event->handle->wake_all();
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
