// named_mutex.h: the named mutex of a shared region (suffix "_mutex"), which
// guards the lock table and the event table between processes.  A mutex
// whose owner died holding it is handed to the next taker as owned, and the
// taker is told.  TableMutexHold: such a mutex held for one entry of the
// manager of its table.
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

// A table's mutex held for one entry of its manager, let go on every way
// out.  A step that must drop the table (to wake a process, to run a
// routine, to sleep) calls release() and takes it back with
// acquire_again(); every pointer into the table is taken afresh after that.
// A hold whose table was let go already on another path (a fatal error, a
// detach) is not released twice.  Table gives the manager's routines:
//   static bool acquire(args...)        -> whether the table is held now
//   static void acquire_again(args...)  takes it back, trying until it can
//   static bool holding()               whether this thread holds the table
//   static void release()               lets it go
template <typename Table>
class TableMutexHold {
public:
    TableMutexHold() = default;
    TableMutexHold(const TableMutexHold&) = delete;
    TableMutexHold& operator=(const TableMutexHold&) = delete;
    ~TableMutexHold() { release(); }

    template <typename... Args>
    bool acquire(Args... args) {
        held_ = Table::acquire(args...);
        return held_;
    }

    template <typename... Args>
    void acquire_again(Args... args) {
        Table::acquire_again(args...);
        held_ = true;
    }

    void release() {
        if (!held_)
            return;
        held_ = false;
        if (Table::holding())
            Table::release();
    }

private:
    bool held_ = false;
};

}  // namespace Kolvane
