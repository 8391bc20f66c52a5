// event_calls.cpp: queueing, cancelling and waiting for events through
// the dispatcher.
#include "dispatch/api/event_calls.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "dispatch/api/object_handles.h"

namespace Kolvane {

namespace {

// One wait: the caller's result block and the signal of this wait alone.
// Two owners share it, the waiting thread and the delivery routine (which
// runs at most once); the last to let go frees it, so that neither touches
// it after the other is done.
struct EventWait {
    EventWait(unsigned char* block, uint16_t length) : result(block), room(length) {}

    unsigned char* result;
    uint16_t room;
    std::mutex lock;
    std::condition_variable signal;
    bool fired = false;
    std::atomic<int> owners{2};
};

void let_go(EventWait* wait) {
    if (wait->owners.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete wait;
}

// The delivery routine of a wait: on the delivering thread, outside the
// scheduler.
void wait_delivered(void* argument, uint16_t length, const unsigned char* updated) {
    auto* wait = static_cast<EventWait*>(argument);
    {
        std::lock_guard<std::mutex> guard(wait->lock);
        if (updated && wait->result)
            std::memcpy(wait->result, updated, std::min(length, wait->room));
        wait->fired = true;
        wait->signal.notify_one();
    }
    let_go(wait);
}

void enable_every_image(void*) { DISP_reset_enable_mask(); }

void register_exit_cleanup() {
    static std::once_flag once;
    std::call_once(once, [] { vtd__add_cleanup(&enable_every_image, nullptr); });
}

}  // namespace

}  // namespace Kolvane

using namespace Kolvane;

QEL_LONG qel_que_events(QEL_STATUS* status, qel_db_handle* database, QEL_LONG* event_id, uint16_t length,
                        const unsigned char* events, qel_event_callback routine, void* argument) {
    return DISP_on_handle(status, database, DispatchKind::database, [&](QEL_STATUS* vector, DispatchHandle* handle) {
        auto que = DISP_entry<DispatchSlot::vtd_que_events>(handle->implementation);
        uint32_t id = 0;
        const QEL_STATUS code =
            que ? que(vector, handle->implementation_handle, &id, events ? length : 0, events, routine, argument)
                : DISP_unavailable(vector);
        if (!code && event_id)
            *event_id = static_cast<QEL_LONG>(id);
        return code;
    });
}

QEL_LONG qel_cancel_events(QEL_STATUS* status, qel_db_handle* database, QEL_LONG* event_id) {
    return DISP_on_handle(status, database, DispatchKind::database, [&](QEL_STATUS* vector, DispatchHandle* handle) {
        auto cancel = DISP_entry<DispatchSlot::vtd_cancel_events>(handle->implementation);
        const uint32_t id = event_id ? static_cast<uint32_t>(*event_id) : 0;
        return cancel ? cancel(vector, handle->implementation_handle, &id) : DISP_unavailable(vector);
    });
}

QEL_LONG qel_wait_for_event(QEL_STATUS* caller, qel_db_handle* database, uint16_t length, const unsigned char* events,
                            unsigned char* result) {
    DispatchStatus status(caller);
    register_exit_cleanup();
    EventWait* wait = nullptr;
    try {
        wait = new EventWait(result, static_cast<uint16_t>(result ? length : 0));
    } catch (const std::bad_alloc&) {
        return DISP_api_code(DISP_post_code(status, qel_virmemexh));
    }
    QEL_LONG id = 0;
    // The queue brackets itself in the scheduler; the wait stays outside.
    const QEL_LONG code = qel_que_events(status, database, &id, length, events, &wait_delivered, wait);
    if (code) {
        // The routine was never queued: both shares are the caller's.
        let_go(wait);
        let_go(wait);
        return code;
    }
    {
        std::unique_lock<std::mutex> guard(wait->lock);
        wait->signal.wait(guard, [&] { return wait->fired; });
    }
    let_go(wait);
    return 0;
}
