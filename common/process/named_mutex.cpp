// named_mutex.cpp: the SYNC_named_mutex_ routines over the platform layer's
// robust named mutexes.
#include "common/process/named_mutex.h"

#include <string>

#include "common/process/shared_region.h"

namespace Kolvane {


namespace {

// -> whether the mutex was taken (abandoned by its last holder or not).
bool take(NamedMutex* handle, int timeout_ms) {
    // Also covers a handle whose init failed or that was closed.
    if (!handle || !handle->object)
        return false;
    const plat::WaitOutcome outcome = plat::wait_for(handle->object, timeout_ms, nullptr);
    switch (outcome.status) {
    case plat::WaitStatus::signalled:
        // Reset on a normal take, so the flag describes the latest successful one; a failed or
        // timed-out wait leaves it unchanged.
        handle->abandoned = false;
        return true;
    case plat::WaitStatus::abandoned:
        // The caller owns the mutex here too, and must unlock it after dealing with the guarded
        // data.
        handle->abandoned = true;
        return true;
    default:
        return false;
    }
}

}  // namespace

int SYNC_named_mutex_init(NamedMutex* handle, const char* format) {
    if (!handle)
        return 1;
    handle->abandoned = false;
    const std::string name = SYNC_object_name(format, "_mutex");
    handle->object = plat::create_mutex(name.c_str(), false, nullptr, nullptr);
    return handle->object ? 0 : 1;
}

int SYNC_named_mutex_lock(NamedMutex* handle) { return take(handle, plat::kWaitForever) ? 0 : 1; }

int SYNC_named_mutex_try_lock(NamedMutex* handle) { return take(handle, 0) ? 0 : 1; }

int SYNC_named_mutex_unlock(NamedMutex* handle) {
    if (!handle || !handle->object)
        return 1;
    // The abandoned flag outlives the unlock, until the next successful take or the close.
    return plat::release_mutex(handle->object, nullptr) ? 0 : 1;
}

void SYNC_named_mutex_close(NamedMutex* handle) {
    if (!handle)
        return;
    plat::close_object(handle->object);
    // With object null, a later lock, try-lock or unlock returns 1 instead of using the closed
    // object.
    handle->object = nullptr;
    handle->abandoned = false;
}

}  // namespace Kolvane
