// memory_pool_bench.cpp: block pools against the C heap: a window of live
// blocks of mixed sizes, one allocation and one release per iteration, in a
// single thread and with threads sharing one pool.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "common/memory/memory_pool.h"

namespace {

constexpr size_t kWindow = 1024;

// Sizes mostly small, some medium, a few beyond a standard extent.
std::vector<size_t> mixed_sizes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<size_t> sizes(count);
    for (size_t& size : sizes) {
        const unsigned pick = random() % 100;
        size = pick < 80 ? 8 + random() % 120 : pick < 99 ? 128 + random() % 4000 : 20000 + random() % 20000;
    }
    return sizes;
}

template <typename Allocate, typename Release>
void churn(benchmark::State& state, Allocate allocate, Release release, unsigned seed) {
    const std::vector<size_t> sizes = mixed_sizes(8192, seed);
    std::vector<void*> live(kWindow, nullptr);
    size_t step = 0;
    for (void*& block : live)
        block = allocate(sizes[step++ % sizes.size()]);
    std::mt19937 random(seed + 1);
    for (auto _ : state) {
        void*& victim = live[random() % kWindow];
        release(victim);
        victim = allocate(sizes[step++ % sizes.size()]);
        benchmark::DoNotOptimize(victim);
    }
    for (void* block : live)
        release(block);
    state.SetItemsProcessed(state.iterations());
}

void BM_PoolMixed(benchmark::State& state) {
    int64_t usage = 0, peak = 0;
    Kolvane::BlockPool* pool = Kolvane::MEM_create_pool(sizeof(Kolvane::BlockPool), &usage, &peak);
    churn(
        state, [pool](size_t size) { return pool->allocate(size, 1); },
        [](void* block) { Kolvane::BlockPool::release(block); }, 7);
    state.counters["peak_bytes"] = static_cast<double>(peak);
    Kolvane::MEM_delete_pool(pool);
}
BENCHMARK(BM_PoolMixed);

void BM_MallocMixed(benchmark::State& state) {
    churn(
        state, [](size_t size) { return std::malloc(size); }, [](void* block) { std::free(block); }, 7);
}
BENCHMARK(BM_MallocMixed);

void BM_PoolMixedShared(benchmark::State& state) {
    // One pool for every thread and run; each run releases what it took.
    static Kolvane::BlockPool* const pool = Kolvane::MEM_create_pool(sizeof(Kolvane::BlockPool), nullptr, nullptr);
    churn(
        state, [](size_t size) { return pool->allocate(size, 1); },
        [](void* block) { Kolvane::BlockPool::release(block); }, 11 + static_cast<unsigned>(state.thread_index()));
}
BENCHMARK(BM_PoolMixedShared)->Threads(4);

void BM_MallocMixedShared(benchmark::State& state) {
    churn(
        state, [](size_t size) { return std::malloc(size); }, [](void* block) { std::free(block); },
        11 + static_cast<unsigned>(state.thread_index()));
}
BENCHMARK(BM_MallocMixedShared)->Threads(4);

}  // namespace
