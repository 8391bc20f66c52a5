// sort_temp_space.cpp: building and extending the list of sort temporary
// directories.
#include "engine/data/sort/sort_temp_space.h"

#include <mutex>
#include <new>

#include "common/config/directory_list.h"

namespace Kolvane {

namespace {

// Keeps a process-wide linked list of temporary directories and the count of bytes charged to
// each. The list is built on first use and then only appended to, so readers follow its atomic
// links without a lock. Charging has its own lock, under which the room test and the increment
// form one step. Where both locks are needed, usage_lock is taken before list_lock, and new code
// must keep that order.
std::mutex list_lock;   // serialises building and appending; readers take no lock
std::mutex usage_lock;  // guards every directory's used count
bool list_built = false;
std::atomic<SortTempDirectory*> head{nullptr};
SortTempDirectory* tail = nullptr;

// Appends under list_lock.  -> false when there is no memory.
bool append_locked(uint64_t limit, const char* path) {
    // Both allocations, the entry and its path, turn a lack of memory into false, and nothing is
    // linked until both have succeeded.
    SortTempDirectory* entry = new (std::nothrow) SortTempDirectory;
    if (!entry)
        return false;
    try {
        entry->path = path;
    } catch (const std::bad_alloc&) {
        delete entry;
        return false;
    }
    entry->limit = limit;
    // The release store comes after the fields are filled, so a reader that acquires the pointer
    // sees a complete entry.
    if (tail)
        tail->next.store(entry, std::memory_order_release);
    else
        head.store(entry, std::memory_order_release);
    tail = entry;
    return true;
}

void build_locked() {
    if (list_built)
        return;
    list_built = true;
    const TempAreaList areas;
    for (int32_t i = 0; i < areas.count(); ++i) {
        const TempAreaEntry& area = areas.entry_at(i);
        // A negative size means no limit, while a size of 0 stays a real limit that leaves no room
        // for a sort's bytes.
        const uint64_t limit = area.size < 0 ? SORT_TEMP_no_limit : static_cast<uint64_t>(area.size);
        append_locked(limit, area.path.c_str());
    }
}

}  // namespace

SortTempDirectory* SORTER_temp_directories() {
    // Once the list has a head, callers skip the lock. An empty list takes it on each call, but is
    // not built again.
    if (SortTempDirectory* first = head.load(std::memory_order_acquire))
        return first;
    std::lock_guard<std::mutex> guard(list_lock);
    build_locked();
    return head.load(std::memory_order_acquire);
}

bool SORTER_add_temp_directory(int64_t limit, const char* path) {
    if (!path)
        return false;
    std::lock_guard<std::mutex> guard(list_lock);
    // Without this an early caller's directory would become the head, and SORTER_temp_directories
    // would return it without building the configured areas.
    build_locked();
    return append_locked(limit < 0 ? SORT_TEMP_no_limit : static_cast<uint64_t>(limit), path);
}

SortTempDirectory* SORTER_reserve_temp_space(uint64_t bytes, SortTempDirectory* charged) {
    const auto has_room = [bytes](const SortTempDirectory* d) {
        // Testing used against limit first keeps the unsigned subtraction from wrapping. With a
        // limit of 100 and 70 used, 30 bytes fit and 31 do not.
        return d->used <= d->limit && d->limit - d->used >= bytes;
    };
    std::lock_guard<std::mutex> guard(usage_lock);
    if (!charged) {
        for (SortTempDirectory* d = SORTER_temp_directories(); d; d = d->next) {
            if (has_room(d)) {
                charged = d;
                break;
            }
        }
    } else if (!has_room(charged)) {
        // No other directory is tried, because a file cannot continue in a different one.
        charged = nullptr;
    }
    if (charged)
        charged->used += bytes;
    return charged;
}

void SORTER_release_temp_space(SortTempDirectory* directory, uint64_t bytes) {
    if (!directory)
        return;
    std::lock_guard<std::mutex> guard(usage_lock);
    directory->used = bytes < directory->used ? directory->used - bytes : 0;
}

void SORTER_reset_temp_directories_for_tests() {
    std::lock_guard<std::mutex> guard(list_lock);
    SortTempDirectory* entry = head.exchange(nullptr);
    while (entry) {
        SortTempDirectory* next = entry->next.load();
        delete entry;
        entry = next;
    }
    // Tail and flag must be cleared with the head, or the next build would be skipped or would
    // link to a freed entry.
    tail = nullptr;
    list_built = false;
}

}  // namespace Kolvane
