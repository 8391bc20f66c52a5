// named_mutex.h: the named mutex of a shared region (suffix "_mutex"), which
// guards the lock table and the event table between processes.  A mutex
// whose owner died holding it is handed to the next taker as owned, and the
// taker is told.
#pragma once

#include "platform/sync.h"

namespace Kolvane {

struct NamedMutex {
    Kolvane::plat::SyncObject* object = nullptr;
    // Set by a successful lock or try-lock: whether the mutex was taken from
    // an owner that died holding it (the guarded data may be half changed).
    bool abandoned = false;
};

// Creates (or opens the live) mutex SYNC_object_name(format, "_mutex"), not
// owned.  -> 0, nonzero on failure (handle->object stays null).
int SYNC_named_mutex_init(NamedMutex* handle, const char* format);

// Takes the mutex, waiting without limit.  -> 0 when owned (an abandoned
// mutex counts as owned, with handle->abandoned set), 1 on failure.
int SYNC_named_mutex_lock(NamedMutex* handle);

// The same without waiting: -> 1 when not obtained.
int SYNC_named_mutex_try_lock(NamedMutex* handle);

// -> 0, nonzero when the caller does not own it.
int SYNC_named_mutex_unlock(NamedMutex* handle);

// Closes the handle (held ownership is released first); the handle can be
// initialised again.
void SYNC_named_mutex_close(NamedMutex* handle);

}  // namespace Kolvane
