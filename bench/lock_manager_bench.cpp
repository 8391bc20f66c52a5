// lock_manager_bench.cpp: lock manager throughput: enqueue and dequeue of
// distinct keys per owner, one thread and several each with its own owner,
// and of one shared key in compatible modes.  Prints figures only.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/ipc/lock_manager.h"

using namespace Kolvane;

namespace {

Kolvane::bench::BenchRoot& bench_root() {
    static Kolvane::bench::BenchRoot root("lock_bench", [] { LOCK_unmap_table(); });
    return root;
}

int32_t register_owner(int32_t id) {
    bench_root();
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    int32_t handle = 0;
    LOCK_register_owner(status, true, id, LOCK_OWNER_ATTACHMENT, &handle);
    return handle;
}

std::vector<std::string> keys_of(int thread, int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back("t" + std::to_string(thread) + "k" + std::to_string(i));
    return keys;
}

// Each thread takes and drops its own keys: the table mutex is the only
// thing the threads share.
void BM_EnqueueDequeueDistinct(benchmark::State& state) {
    int32_t owner = register_owner(1000 + state.thread_index());
    const std::vector<std::string> keys = keys_of(state.thread_index(), 256);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    size_t next = 0;
    for (auto _ : state) {
        const std::string& key = keys[next++ % keys.size()];
        const int32_t request = LOCK_enqueue(0, 0, LOCK_SERIES_PAGE, reinterpret_cast<const uint8_t*>(key.data()),
                                             static_cast<unsigned>(key.size()), LOCK_MODE_PROTECTED_READ, nullptr,
                                             nullptr, 0, 0, status, owner);
        benchmark::DoNotOptimize(request);
        LOCK_deq(request);
    }
    state.SetItemsProcessed(state.iterations());
    LOCK_release_owner(nullptr, &owner);
}
BENCHMARK(BM_EnqueueDequeueDistinct)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Every thread takes one key in shared read: one lock with many requests.
void BM_EnqueueDequeueSharedKey(benchmark::State& state) {
    int32_t owner = register_owner(2000 + state.thread_index());
    const std::string key = "shared";
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    for (auto _ : state) {
        const int32_t request = LOCK_enqueue(0, 0, LOCK_SERIES_RELATION, reinterpret_cast<const uint8_t*>(key.data()),
                                             static_cast<unsigned>(key.size()), LOCK_MODE_SHARED_READ, nullptr,
                                             nullptr, 0, 0, status, owner);
        benchmark::DoNotOptimize(request);
        LOCK_deq(request);
    }
    state.SetItemsProcessed(state.iterations());
    LOCK_release_owner(nullptr, &owner);
}
BENCHMARK(BM_EnqueueDequeueSharedKey)->Threads(1)->Threads(4)->UseRealTime();

// Conversion up and down of one held request, one thread.
void BM_ConvertHeld(benchmark::State& state) {
    int32_t owner = register_owner(3000);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    const std::string key = "convert";
    const int32_t request = LOCK_enqueue(0, 0, LOCK_SERIES_PAGE, reinterpret_cast<const uint8_t*>(key.data()),
                                         static_cast<unsigned>(key.size()), LOCK_MODE_SHARED_READ, nullptr, nullptr,
                                         0, 0, status, owner);
    for (auto _ : state) {
        LOCK_change_level(request, LOCK_MODE_EXCLUSIVE, 0, nullptr, nullptr, status);
        LOCK_change_level(request, LOCK_MODE_SHARED_READ, 0, nullptr, nullptr, status);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    LOCK_deq(request);
    LOCK_release_owner(nullptr, &owner);
}
BENCHMARK(BM_ConvertHeld);

}  // namespace
