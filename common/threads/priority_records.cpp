// priority_records.cpp: the one ThreadPriorityScheduler of the process and
// the release of a record that has left both of its lists.
#include "common/threads/priority_records.h"

#include "common/memory/memory_pool.h"

namespace Kolvane {

ThreadPriorityScheduler& THR_priority_scheduler() {
    // Never destroyed: the priority thread may still walk it while the
    // process exits.
    static ThreadPriorityScheduler* const scheduler = new ThreadPriorityScheduler;
    return *scheduler;
}

void THR_release_record(ThreadPriorityRecord* record) {
    record->~ThreadPriorityRecord();
    BlockPool::release(record);
}

}  // namespace Kolvane
