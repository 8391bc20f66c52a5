// server_threads.cpp: the service's thread list, newest first, under its lock.
#include "remote/server/server_threads.h"

#include <list>
#include <mutex>

#include "platform/thread.h"

namespace Kolvane {

namespace {

// Keeps the handles of the registered threads in one list under one lock. Entering puts the
// calling thread at the front and returns a record with its list position; leaving erases by that
// position without a search, which works because std::list iterators survive other insertions and
// removals.
struct ServiceThreadList {
    std::mutex lock;
    std::list<plat::ThreadHandle> threads;
};

ServiceThreadList& thread_list() {
    // Allocated once and not deleted, so the lock still exists for a thread that leaves while the
    // process exits.
    static ServiceThreadList* const instance = new ServiceThreadList;
    return *instance;
}

}  // namespace

struct ServiceThreadRecord {
    std::list<plat::ThreadHandle>::iterator at;
};

ServiceThreadRecord* service_thread_enter() {
    ServiceThreadList& list = thread_list();
    std::lock_guard guard(list.lock);
    list.threads.push_front(plat::current_thread());
    return new ServiceThreadRecord{list.threads.begin()};
}

void service_thread_leave(ServiceThreadRecord* record) {
    if (!record)
        return;
    ServiceThreadList& list = thread_list();
    {
        std::lock_guard guard(list.lock);
        // A record may be passed only once: its position is gone after this, and the record is
        // freed below.
        list.threads.erase(record->at);
    }
    delete record;
}

}  // namespace Kolvane
