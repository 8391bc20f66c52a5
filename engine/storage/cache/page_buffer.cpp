// page_buffer.cpp: the lookups every module of the page cache shares: the
// context to use, the buffer of a page number, the dirty tree, waking the
// cache writer, and forgetting every dirty mark after a bugcheck.

#include "engine/storage/cache/page_buffer.h"

#include <algorithm>
#include <new>

namespace Kolvane {


// ---- dirty tree ----
//
// A treap by page number: each buffer's priority is a hash of its address,
// and no node has a higher priority than its parent, so the tree stays
// balanced (expected depth O(log n)) whatever order pages are dirtied in;
// pages dirtied in ascending order, the common case, would otherwise make it
// a list.

namespace {

uint64_t tree_priority(const PageBuffer* buffer) {
    uint64_t x = reinterpret_cast<uintptr_t>(buffer) + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Puts child where node hangs (under node's parent, or at the root).
void replace_in_parent(PageCacheControl* cache, PageBuffer* node, PageBuffer* child) {
    if (!node->parent)
        cache->dirty_root = child;
    else if (node->parent->lower == node)
        node->parent->lower = child;
    else
        node->parent->higher = child;
    if (child)
        child->parent = node->parent;
}

// Turns node's parent into node's child, keeping the order by page number.
void rotate_up(PageCacheControl* cache, PageBuffer* node) {
    PageBuffer* parent = node->parent;
    replace_in_parent(cache, parent, node);
    if (parent->lower == node) {
        parent->lower = node->higher;
        if (node->higher)
            node->higher->parent = parent;
        node->higher = parent;
    } else {
        parent->higher = node->lower;
        if (node->lower)
            node->lower->parent = parent;
        node->lower = parent;
    }
    parent->parent = node;
}

}  // namespace

void PCACHE_dirty_insert(PageCacheControl* cache, PageBuffer* buffer) {
    if (buffer->in_tree)
        return;
    buffer->lower = buffer->higher = buffer->parent = nullptr;
    buffer->in_tree = true;
    PageBuffer** slot = &cache->dirty_root;
    PageBuffer* parent = nullptr;
    while (*slot) {
        parent = *slot;
        slot = buffer->page_number < parent->page_number ? &parent->lower : &parent->higher;
    }
    buffer->parent = parent;
    *slot = buffer;
    const uint64_t priority = tree_priority(buffer);
    while (buffer->parent && tree_priority(buffer->parent) < priority)
        rotate_up(cache, buffer);
}

void PCACHE_dirty_remove(PageCacheControl* cache, PageBuffer* buffer) {
    if (!buffer->in_tree)
        return;
    // Rotated down until it has at most one child, then spliced out.
    while (buffer->lower && buffer->higher)
        rotate_up(cache, tree_priority(buffer->lower) > tree_priority(buffer->higher) ? buffer->lower
                                                                                      : buffer->higher);
    replace_in_parent(cache, buffer, buffer->lower ? buffer->lower : buffer->higher);
    buffer->lower = buffer->higher = buffer->parent = nullptr;
    buffer->in_tree = false;
}

PageBuffer* PCACHE_dirty_next(PageCacheControl* cache, int32_t page) {
    PageBuffer* best = nullptr;
    for (PageBuffer* node = cache->dirty_root; node;) {
        if (node->page_number > page) {
            best = node;
            node = node->lower;
        } else {
            node = node->higher;
        }
    }
    return best;
}

PageBuffer* PCACHE_find_buffer(PageCacheControl* cache, int32_t page_number) {
    if (page_number < 0)
        return nullptr;
    if (static_cast<uint32_t>(page_number) < cache->direct.size())
        return cache->direct[static_cast<uint32_t>(page_number)].buffer;
    CacheQueue* head = &cache->chains[static_cast<uint32_t>(page_number) % cache->buffer_count];
    for (CacheQueue* link = head->next; link != head; link = link->next) {
        auto* buffer = static_cast<PageBuffer*>(link->owner);
        if (buffer->page_number == page_number)
            return buffer;
    }
    return nullptr;
}

void PCACHE_hash_buffer(PageCacheControl* cache, PageBuffer* buffer, int32_t page_number) {
    cache->chains[static_cast<uint32_t>(page_number) % cache->buffer_count].insert_after(&buffer->chain);
    const auto page = static_cast<uint32_t>(page_number);
    if (page >= cache->direct.size() && page < kPcacheDirectPages && !cache->direct_stopped) {
        // Grown by half again at least, so that a database read upwards
        // page by page grows it seldom.  Pages above the old size are not
        // in the cache yet: the table only ever covers every page below its
        // size.
        const size_t wanted = std::min<size_t>(
            kPcacheDirectPages, std::max<size_t>(page + size_t{1}, cache->direct.size() + cache->direct.size() / 2));
        try {
            cache->direct.resize(wanted);
        } catch (const std::bad_alloc&) {
            cache->direct_stopped = true;
        }
    }
    if (page < cache->direct.size())
        cache->direct[page] = {buffer, buffer->page};
}

void PCACHE_unhash_buffer(PageCacheControl* cache, PageBuffer* buffer) {
    buffer->chain.unlink();
    const int32_t page_number = buffer->page_number;
    if (page_number >= 0 && static_cast<uint32_t>(page_number) < cache->direct.size() &&
        cache->direct[static_cast<uint32_t>(page_number)].buffer == buffer)
        cache->direct[static_cast<uint32_t>(page_number)] = {};
}

void PCACHE_signal_buffer_released(PageCacheControl* cache) {
    if (cache->buffer_waiters > 0)
        SYNC_event_signal(&cache->buffer_released);
}

void PCACHE_wake_writer(PageCacheControl* cache) {
    if ((cache->flags & CACHE_WRITER_RUNNING) && !(cache->flags & CACHE_WRITER_AWAKE))
        SYNC_event_signal(&cache->database->writer_wakeup);
}

void PCACHE_clear_dirty_marks(DatabaseRecord* database) {
    PageCacheControl* cache = database ? database->page_cache : nullptr;
    if (!cache)
        return;
    for (auto& buffer : cache->buffers)
        if (!buffer->journal_length)
            buffer->flags &= ~(BUF_DIRTY | BUF_NOT_ON_DISK);
}

}  // namespace Kolvane
