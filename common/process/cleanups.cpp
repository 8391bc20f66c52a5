// cleanups.cpp: the exit-cleanup list, newest entry first, run once at
// process exit by the runner that the first registration installs.
#include "common/process/cleanups.h"

#include <cstdlib>
#include <mutex>

#include "common/memory/memory_pool.h"

namespace {

struct CleanupEntry {
    CleanupEntry* next;
    vtd__cleanup_routine routine;
    void* argument;
};

// std::mutex has a constant initialiser and nothing to undo at exit, so the
// lock stays usable while the exit runner runs.
std::mutex cleanup_mutex;
CleanupEntry* cleanup_list = nullptr;
bool cleanup_installed = false;
Kolvane::CleanupFirstUseHook first_use_hook = nullptr;

}  // namespace

namespace Kolvane {

void CLEANUP_set_first_use_hook(CleanupFirstUseHook hook) {
    std::lock_guard<std::mutex> guard(cleanup_mutex);
    first_use_hook = hook;
}

}  // namespace Kolvane

extern "C" {

void* vtd__add_cleanup(vtd__cleanup_routine routine, void* argument) {
    // The entries are freed into the default pool by the exit runner: make
    // sure the pool exists before the runner is registered, so that it is
    // torn down (if ever) only after the runner has run.
    Kolvane::BlockPool* pool = Kolvane::MEM_default_pool();

    Kolvane::CleanupFirstUseHook hook = nullptr;
    {
        std::lock_guard<std::mutex> guard(cleanup_mutex);
        if (!cleanup_installed) {
            cleanup_installed = true;
            std::atexit(vtd__run_cleanups);
            hook = first_use_hook;
        }
    }
    if (hook)
        hook();

    auto* entry = static_cast<CleanupEntry*>(pool->allocate(sizeof(CleanupEntry), 0));
    entry->routine = routine;
    entry->argument = argument;

    std::lock_guard<std::mutex> guard(cleanup_mutex);
    entry->next = cleanup_list;
    cleanup_list = entry;
    return entry;
}

void vtd__remove_cleanup(vtd__cleanup_routine routine, void* argument) {
    CleanupEntry* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(cleanup_mutex);
        for (CleanupEntry** link = &cleanup_list; *link; link = &(*link)->next) {
            if ((*link)->routine == routine && (*link)->argument == argument) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    if (found)
        Kolvane::BlockPool::release(found);
}

void vtd__run_cleanups(void) {
    vtd__close_message_file(nullptr);

    for (;;) {
        CleanupEntry* entry;
        {
            std::lock_guard<std::mutex> guard(cleanup_mutex);
            entry = cleanup_list;
            if (!entry)
                break;
            cleanup_list = entry->next;
        }
        const vtd__cleanup_routine routine = entry->routine;
        void* const argument = entry->argument;
        Kolvane::BlockPool::release(entry);
        if (routine)
            routine(argument);
    }

    std::lock_guard<std::mutex> guard(cleanup_mutex);
    cleanup_installed = false;
}

}  // extern "C"
