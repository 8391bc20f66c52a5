// page_cache_fixture.h: a storage harness with a page cache on top, the
// test pages the cache tests write, and a worker thread that enters the
// engine with an engine context of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <atomic>
#include <vector>

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/shared/objects/in_use_list.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_header.h"
#include "tests/engine/storage_harness.h"

namespace Kolvane::test {

// Body of a test page: after the page header, the page's own number, a
// generation of the test's own and the page it refers to (0: none) with the
// generation of that page it saw.
struct TestPageBody {
    uint32_t self;
    uint32_t generation;
    uint32_t refers_to;
    uint32_t refers_generation;
    uint32_t counter;
};

inline TestPageBody* test_body(uint8_t* page) {
    return reinterpret_cast<TestPageBody*>(page + sizeof(Kolvane::PageHeader));
}

// A harness whose database has a page cache of `buffers` buffers.
class CacheHarness {
public:
    explicit CacheHarness(uint32_t buffers = 50, bool writer = false) {
        uint32_t count = buffers;
        Kolvane::PCACHE_create(harness.context(), &count, writer);
    }
    // The same on a database made with the given options (page size).
    CacheHarness(uint32_t buffers, bool writer, const StorageHarness::Options& options) : harness(options) {
        uint32_t count = buffers;
        Kolvane::PCACHE_create(harness.context(), &count, writer);
    }
    ~CacheHarness() {
        if (cache())
            harness.error_of([&] { Kolvane::PCACHE_shutdown(harness.context()); });
    }
    // Shuts the cache down (raising what it raises) and opens the file
    // again, so that its pages can be read as they lie on disk.
    void shutdown_and_reopen() {
        Kolvane::PCACHE_shutdown(harness.context());
        harness.reattach();
    }
    Kolvane::PageCacheControl* cache() { return harness.database()->page_cache; }
    Kolvane::EngineContext* context() { return harness.context(); }

    // Writes pages first .. last to the file directly (type 5, body filled).
    void write_pages(uint32_t first, uint32_t last) {
        std::vector<uint8_t> page(harness.database()->page_size, 0);
        for (uint32_t number = first; number <= last; ++number) {
            std::memset(page.data(), 0, page.size());
            reinterpret_cast<Kolvane::PageHeader*>(page.data())->page_type = Kolvane::PT_DATA;
            test_body(page.data())->self = number;
            Kolvane::PCACHE_store_checksum(page.data(), harness.database()->page_size,
                                           harness.database()->ods_major);
            harness.write_page(number, page.data());
        }
    }

    // Fetches a page for change, marks it and lets run change it.
    void change(int32_t number, const std::function<void(uint8_t*)>& run = {},
                const std::vector<int32_t>& after = {}) {
        Kolvane::PageWindow window;
        window.page_number = number;
        uint8_t* page = Kolvane::PCACHE_fetch_page(context(), &window, Kolvane::kPcacheLevelWrite, 0);
        for (int32_t before : after)
            Kolvane::PCACHE_write_after(context(), &window, before);
        Kolvane::PCACHE_mark_page(context(), &window);
        if (run)
            run(page);
        Kolvane::PCACHE_release_page(context(), &window);
    }

    StorageHarness harness;
};

// An engine context for another thread (or a second holder on the same
// thread): the harness's database and attachment, a vector of its own.
struct WorkerContext {
    explicit WorkerContext(StorageHarness& harness, Kolvane::AttachmentRecord* attachment = nullptr) {
        for (Kolvane::InUseList& list : context.in_use)
            Kolvane::INUSE_reset(&list);
        context.kind = Kolvane::THREAD_CONTEXT_ENGINE;
        context.database = harness.database();
        context.attachment = attachment ? attachment : harness.attachment();
        context.default_pool = harness.database()->permanent_pool;
        context.status_vector = status;
    }
    Kolvane::EngineContext context{};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

// A thread started through thread support that holds the engine with an
// engine context of its own while body runs; the primary code of an error it
// raised is kept.  join() waits for its end (leaving the engine meanwhile
// when the caller holds it).
class EngineThread {
public:
    // attachment: the one the thread's context works for (null: the
    // harness's).
    EngineThread(StorageHarness& harness, std::function<void(Kolvane::EngineContext*)> body,
                 Kolvane::AttachmentRecord* attachment = nullptr)
        : harness_(harness), body_(std::move(body)), attachment_(attachment) {
        EXPECT_EQ(Kolvane::THR_spawn(&EngineThread::run, this, 2, 0, nullptr), 0);
    }
    ~EngineThread() { join(); }
    void join() {
        while (!done_.load()) {
            if (Kolvane::SCH_thread_holds_engine()) {
                Kolvane::EngineLeaveGuard leave;
                Kolvane::THR_sleep_ms(1);
            } else {
                Kolvane::THR_sleep_ms(1);
            }
        }
    }
    QEL_STATUS error() const { return error_; }
    bool done() const { return done_.load(); }

private:
    static int run(void* argument) {
        auto* self = static_cast<EngineThread*>(argument);
        {
            WorkerContext worker(self->harness_, self->attachment_);
            Kolvane::THR_push_context(&worker.context);
            Kolvane::SCH_acquire_engine();
            try {
                self->body_(&worker.context);
            } catch (const std::exception&) {
                self->error_ = worker.status[1] ? worker.status[1] : -1;
            }
            Kolvane::SCH_release_engine();
            Kolvane::THR_pop_context();
        }
        self->done_.store(true);
        return 0;
    }
    StorageHarness& harness_;
    std::function<void(Kolvane::EngineContext*)> body_;
    Kolvane::AttachmentRecord* attachment_;
    std::atomic<QEL_STATUS> error_{0};
    std::atomic<bool> done_{false};
};

// Lets other threads run for about ms milliseconds.
inline void leave_engine_for(uint32_t ms) {
    Kolvane::EngineLeaveGuard leave;
    Kolvane::THR_sleep_ms(ms);
}

// Whether the buffer of page after must wait for page before to be written,
// directly or through the pages it waits for.
inline bool written_after(Kolvane::PageCacheControl* cache, int32_t after, int32_t before) {
    std::vector<Kolvane::PageBuffer*> open{Kolvane::PCACHE_find_buffer(cache, after)};
    std::vector<Kolvane::PageBuffer*> seen;
    while (!open.empty()) {
        Kolvane::PageBuffer* buffer = open.back();
        open.pop_back();
        if (!buffer || std::find(seen.begin(), seen.end(), buffer) != seen.end())
            continue;
        seen.push_back(buffer);
        for (Kolvane::CacheQueue* link = buffer->precedents.next; link != &buffer->precedents; link = link->next) {
            auto* block = static_cast<Kolvane::PrecedenceBlock*>(link->owner);
            if (block->flags & Kolvane::kPreVoid)
                continue;
            if (block->before->page_number == before)
                return true;
            open.push_back(block->before);
        }
    }
    return false;
}

}  // namespace Kolvane::test
