// thread.h: threads of the host.  So far only the spin lock that guards short
// critical sections (pools, tables); thread start, levels and waits come with
// the thread support.
#pragma once

#include <mutex>

namespace kolvane::plat {

// A short-held lock.  The spin count of the callers is a hint only: the lock
// is a plain mutex, which already spins briefly before it sleeps.
class SpinLock {
public:
    explicit SpinLock(unsigned spin_count = 4000) : spin_count_(spin_count) {}
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    unsigned spin_count() const { return spin_count_; }

private:
    std::mutex mutex_;
    unsigned spin_count_;
};

}  // namespace kolvane::plat
