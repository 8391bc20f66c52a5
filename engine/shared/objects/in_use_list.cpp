// in_use_list.cpp: recording, forgetting and releasing the objects of an
// InUseList, and the process-wide free list of spare chunks.
#include "engine/shared/objects/in_use_list.h"

#include <atomic>
#include <new>

#include "common/threads/thread_support.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// The free list of spare chunks, linked through next, under free_section.
std::atomic<bool> started{false};
CriticalSection free_section;
InUseList* free_chunks = nullptr;

void free_chunks_cleanup(void*) { INUSE_free_chunks(); }

// A spare chunk from the free list, else a new one; empty either way.
InUseList* take_chunk() {
    // Startup has to come first, because it initialises the free_section entered just below.
    INUSE_startup();
    InUseList* chunk = nullptr;
    THR_critsec_enter(&free_section);
    if (free_chunks) {
        chunk = free_chunks;
        free_chunks = chunk->next;
    }
    THR_critsec_leave(&free_section);
    if (!chunk)
        chunk = static_cast<InUseList*>(vtd__alloc(sizeof(InUseList)));
    // Constructing in place resets next, count and slots, so a reused chunk loses its old
    // free-list link before it joins a list.
    return new (chunk) InUseList();
}

bool recorded(const InUseList* list, const void* object) {
    for (const InUseList* chunk = list; chunk; chunk = chunk->next)
        for (uint16_t i = 0; i < chunk->count; ++i)
            if (chunk->slots[i] == object)
                return true;
    return false;
}

}  // namespace

void INUSE_startup() {
    // The acquire load pairs with the release store at the end of the setup: a thread that sees
    // true also sees free_section initialised and can skip the global section.
    if (started.load(std::memory_order_acquire))
        return;
    THR_init_threading();
    THR_global_critsec_enter();
    // Tested again inside the section, since another thread may have finished the setup while this
    // one waited; a second pass would initialise free_section twice.
    if (!started.load(std::memory_order_relaxed)) {
        THR_critsec_init(&free_section);
        vtd__add_cleanup(&free_chunks_cleanup, nullptr);
        started.store(true, std::memory_order_release);
    }
    THR_global_critsec_leave();
}

void INUSE_free_chunks() {
    // The whole list is detached under the lock and freed after leaving it, so the section is held
    // only for two pointer moves.
    THR_critsec_enter(&free_section);
    InUseList* chunk = free_chunks;
    free_chunks = nullptr;
    THR_critsec_leave(&free_section);
    while (chunk) {
        InUseList* next = chunk->next;
        vtd__dealloc(chunk);
        chunk = next;
    }
    THR_critsec_delete(&free_section);
    started.store(false, std::memory_order_release);
}

void INUSE_reset(InUseList* list) {
    INUSE_startup();
    list->next = nullptr;
    list->count = 0;
}

bool INUSE_insert(InUseList* list, void* object, bool duplicates_allowed) {
    // The whole chain is searched, not only the chunk whose free slot is
    // taken: an object recorded twice would be released twice.
    if (!duplicates_allowed && recorded(list, object))
        return false;
    InUseList* chunk = list;
    for (;;) {
        // A hole left by INUSE_delete is filled before the chunk grows: with count 3 and slots A,
        // null, B, the object goes into slot 1 and count stays 3.
        for (uint16_t i = 0; i < chunk->count; ++i) {
            if (!chunk->slots[i]) {
                chunk->slots[i] = object;
                return true;
            }
        }
        if (chunk->count < INUSE_chunk_slots) {
            chunk->slots[chunk->count++] = object;
            return true;
        }
        if (!chunk->next)
            chunk->next = take_chunk();
        chunk = chunk->next;
    }
}

bool INUSE_delete(InUseList* list, void* object, bool every_occurrence) {
    bool found = false;
    for (InUseList* chunk = list; chunk; chunk = chunk->next) {
        for (uint16_t i = 0; i < chunk->count; ++i) {
            if (chunk->slots[i] != object)
                continue;
            chunk->slots[i] = nullptr;
            found = true;
            if (!every_occurrence)
                break;
        }
        // Deleting B from A, null, B takes count from 3 to 1. A chunk emptied this way stays
        // linked with count 0, and a later insert can fill it again.
        while (chunk->count && !chunk->slots[chunk->count - 1])
            --chunk->count;
        // The break above leaves only the slot loop, so the chunk is trimmed before the walk ends
        // here.
        if (found && !every_occurrence)
            return true;
    }
    return found;
}

bool INUSE_release_all(InUseList* list, InUseReleaseRoutine routine) {
    bool any = false;
    for (InUseList* chunk = list; chunk; chunk = chunk->next) {
        for (uint16_t i = 0; i < chunk->count; ++i) {
            void* object = chunk->slots[i];
            if (!object)
                continue;
            // Cleared before the routine runs, so if the routine throws, a later pass does not
            // release this slot again.
            chunk->slots[i] = nullptr;
            any = true;
            if (routine)
                routine(object);
        }
        chunk->count = 0;
    }
    // The chunks behind the head are empty by now. Their last one is found before the lock is
    // taken, as the chain still belongs to this thread, and the whole chain then goes to the front
    // of the free list in one splice.
    InUseList* spare = list->next;
    list->next = nullptr;
    if (spare) {
        InUseList* last = spare;
        while (last->next)
            last = last->next;
        INUSE_startup();
        THR_critsec_enter(&free_section);
        last->next = free_chunks;
        free_chunks = spare;
        THR_critsec_leave(&free_section);
    }
    return any;
}

int INUSE_free_chunk_count() {
    INUSE_startup();
    int count = 0;
    THR_critsec_enter(&free_section);
    for (const InUseList* chunk = free_chunks; chunk; chunk = chunk->next)
        ++count;
    THR_critsec_leave(&free_section);
    return count;
}

}  // namespace Kolvane
