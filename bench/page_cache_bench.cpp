// page_cache_bench.cpp: the hit path of the page cache, fetch and release of
// pages already in the cache, by one thread holding the engine and by one
// and several threads that enter and leave the engine around each fetch.
// Prints figures only.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/memory_pool.h"
#include "common/scheduler.h"
#include "common/thread_support.h"
#include "engine/entry/engine_records.h"
#include "engine/storage/cache_writer.h"
#include "engine/storage/database_file.h"
#include "engine/storage/in_use_list.h"
#include "engine/storage/page_cache.h"
#include "engine/storage/page_header.h"

using namespace Kolvane;

namespace {

constexpr int32_t kPages = 64;

void push_context(EngineContext* context, DatabaseRecord* database, QEL_STATUS* status) {
    for (InUseList& list : context->in_use)
        INUSE_reset(&list);
    context->database = database;
    context->default_pool = database->permanent_pool;
    context->status_vector = status;
    THR_push_context(context);
    context->kind = THREAD_CONTEXT_ENGINE;
}

// A database of kPages pages with a cache that holds all of them, built once.
struct BenchDatabase {
    BenchDatabase() {
        char pattern[] = "/tmp/ko_pcache_bench_XXXXXX";
        if (::mkdtemp(pattern))
            directory = pattern;
        ::setenv("KOLVANE", directory.c_str(), 1);
        ::setenv("KO_PLATFORM_DIR", (directory + "/platform").c_str(), 1);
        CONF_set_file_optional(true);
        database = std::make_unique<DatabaseRecord>();
        database->permanent_pool = MEM_create_pool(0, &database->current_memory, &database->peak_memory);
        database->page_size = 1024;
        database->ods_major = ODS_VERSION;
        push_context(&context, database.get(), status);
        SCH_enable_threads(1);
        SCH_acquire_engine();
        const std::string path = directory + "/bench.kdb";
        DBIO_create_file(database.get(), path.c_str(), 0, false);
        std::vector<uint8_t> page(1024, 0);
        reinterpret_cast<PageHeader*>(page.data())->page_type = PT_DATA;
        PCACHE_store_checksum(page.data(), 1024, ODS_VERSION);
        for (int32_t n = 0; n < kPages; ++n)
            DBIO_write_page(database->file, database.get(), static_cast<uint32_t>(n), page.data(), nullptr);
        uint32_t buffers = 256;
        PCACHE_create(&context, &buffers, false);
        for (int32_t n = 0; n < kPages; ++n) {
            PageWindow window;
            window.page_number = n;
            PCACHE_fetch_page(&context, &window, PCACHE_level_read, 0);
            PCACHE_release_page(&context, &window);
        }
        SCH_release_engine();
    }
    std::string directory;
    std::unique_ptr<DatabaseRecord> database;
    EngineContext context{};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

BenchDatabase& bench_database() {
    static BenchDatabase* shared = new BenchDatabase;  // lives for the process
    return *shared;
}

void BM_FetchReleaseHoldingEngine(benchmark::State& state) {
    BenchDatabase& db = bench_database();
    EngineContext context{};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    push_context(&context, db.database.get(), status);
    SCH_acquire_engine();
    int32_t n = 0;
    for (auto _ : state) {
        PageWindow window;
        window.page_number = n;
        benchmark::DoNotOptimize(PCACHE_fetch_page(&context, &window, PCACHE_level_read, PT_DATA));
        PCACHE_release_page(&context, &window);
        n = (n + 1) % kPages;
    }
    SCH_release_engine();
    THR_pop_context();
}
BENCHMARK(BM_FetchReleaseHoldingEngine);

// One fetch and release of the benchmark's thread, entering and leaving the
// engine around it as calls of several attachments do.
void fetch_once(EngineContext* context, int32_t n) {
    SCH_acquire_engine();
    PageWindow window;
    window.page_number = (n & 1) ? 1 : n;  // half of them the same hot page
    benchmark::DoNotOptimize(PCACHE_fetch_page(context, &window, PCACHE_level_read, PT_DATA));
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
    push_context(&context, competitor->database, status);
    int32_t n = competitor->first;
    while (!competitor->stop->load(std::memory_order_relaxed)) {
        fetch_once(&context, n);
        n = (n + 1) % kPages;
    }
    THR_pop_context();
    competitor->running->fetch_sub(1);
    return 0;
}

// range(0) threads in all: this one measured, the others competing.
void BM_FetchReleaseEnteringEngine(benchmark::State& state) {
    BenchDatabase& db = bench_database();
    EngineContext context{};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    push_context(&context, db.database.get(), status);
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    const int others = static_cast<int>(state.range(0)) - 1;
    std::vector<Competitor> competitors(static_cast<size_t>(others > 0 ? others : 0));
    for (int i = 0; i < others; ++i) {
        competitors[static_cast<size_t>(i)] = {db.database.get(), &stop, &running, (i + 1) * 7 % kPages};
        running.fetch_add(1);
        if (THR_spawn(compete, &competitors[static_cast<size_t>(i)], 2, 0, nullptr) != 0)
            running.fetch_sub(1);
    }
    int32_t n = 0;
    for (auto _ : state) {
        fetch_once(&context, n);
        n = (n + 1) % kPages;
    }
    stop.store(true);
    while (running.load() > 0)
        THR_sleep_ms(1);
    THR_pop_context();
}
BENCHMARK(BM_FetchReleaseEnteringEngine)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
