// page_cache_bench.cpp: the hit path of the page cache, fetch and release of
// pages already in the cache, by one thread holding the engine and by one
// and several threads that enter and leave the engine around each fetch.
// Prints figures only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "bench/bench_database.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/cache/page_cache.h"
#include "engine/storage/pages/page_header.h"

using namespace Kolvane;

namespace {

constexpr int32_t kPages = 64;
constexpr int32_t kFirstPage = 3;  // after the header, space map and log pages

// A database whose cache holds kPages data pages, read in once; made for
// each benchmark run.
struct CachedPages {
    CachedPages() : database({.buffers = 256, .transactions = false}) {
        DatabaseRecord* db = database.db();
        std::vector<uint8_t> page(db->page_size, 0);
        reinterpret_cast<PageHeader*>(page.data())->page_type = PT_DATA;
        PCACHE_store_checksum(page.data(), db->page_size, kOdsVersion);
        for (int32_t n = 0; n < kPages; ++n)
            DBIO_write_page(db->file, db, static_cast<uint32_t>(kFirstPage + n), page.data());
        for (int32_t n = 0; n < kPages; ++n) {
            PageWindow window;
            window.page_number = kFirstPage + n;
            PCACHE_fetch_page(database.context(), &window, kPcacheLevelRead, 0);
            PCACHE_release_page(database.context(), &window);
        }
    }
    Kolvane::bench::BenchDatabase database;
};

void BM_FetchReleaseHoldingEngine(benchmark::State& state) {
    CachedPages pages;
    EngineContext* context = pages.database.context();
    int32_t n = 0;
    for (auto _ : state) {
        PageWindow window;
        window.page_number = kFirstPage + n;
        benchmark::DoNotOptimize(PCACHE_fetch_page(context, &window, kPcacheLevelRead, PT_DATA));
        PCACHE_release_page(context, &window);
        n = (n + 1) % kPages;
    }
}
BENCHMARK(BM_FetchReleaseHoldingEngine);

// One fetch and release of the benchmark's thread, entering and leaving the
// engine around it as calls of several attachments do.
void fetch_once(EngineContext* context, int32_t n) {
    SCH_acquire_engine();
    PageWindow window;
    window.page_number = kFirstPage + ((n & 1) ? 1 : n);  // half of them the same hot page
    benchmark::DoNotOptimize(PCACHE_fetch_page(context, &window, kPcacheLevelRead, PT_DATA));
    PCACHE_release_page(context, &window);
    SCH_release_engine();
}

// Background threads (started through thread support, which knows them)
// fetching the same way until told to stop.
struct Competitor {
    DatabaseRecord* database = nullptr;
    std::atomic<bool>* stop = nullptr;
    std::atomic<int>* running = nullptr;
    int32_t first = 0;
};

int compete(void* argument) {
    auto* competitor = static_cast<Competitor*>(argument);
    EngineContext context{};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    Kolvane::bench::enter_context(&context, competitor->database, nullptr, status);
    int32_t n = competitor->first;
    while (!competitor->stop->load(std::memory_order_relaxed)) {
        fetch_once(&context, n);
        n = (n + 1) % kPages;
    }
    Kolvane::bench::leave_context(&context);
    competitor->running->fetch_sub(1);
    return 0;
}

// range(0) threads in all: this one measured, the others competing.
void BM_FetchReleaseEnteringEngine(benchmark::State& state) {
    CachedPages pages;
    DatabaseRecord* db = pages.database.db();
    EngineContext* context = pages.database.context();
    pages.database.leave_engine();
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    const int others = static_cast<int>(state.range(0)) - 1;
    std::vector<Competitor> competitors(static_cast<size_t>(others > 0 ? others : 0));
    for (int i = 0; i < others; ++i) {
        competitors[static_cast<size_t>(i)] = {db, &stop, &running, (i + 1) * 7 % kPages};
        running.fetch_add(1);
        if (THR_spawn(compete, &competitors[static_cast<size_t>(i)], 2, 0, nullptr) != 0)
            running.fetch_sub(1);
    }
    int32_t n = 0;
    for (auto _ : state) {
        fetch_once(context, n);
        n = (n + 1) % kPages;
    }
    stop.store(true);
    while (running.load() > 0)
        THR_sleep_ms(1);
}
BENCHMARK(BM_FetchReleaseEnteringEngine)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
