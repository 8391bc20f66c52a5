// number_bitmap_bench.cpp: the number bitmap's costs in an engine pool:
// adding and testing numbers of dense, sparse and scattered sets, a full
// forward walk, and the union and intersection of two 100 000-member sets.
// Prints figures only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "engine/shared/base/engine_pool.h"
#include "engine/shared/base/number_bitmap.h"

using namespace Kolvane;

namespace {

constexpr int32_t kMembers = 100000;

// Shapes of a set (the benchmarks' argument):
//   0 dense      0, 1, 2, ...: 1024 members a bucket
//   1 sparse     every 1031st number: about one member a bucket, 32 buckets
//                a segment
//   2 scattered  a fixed pseudo-random spread over 0 .. 2^31 - 1: nearly
//                every member in a segment of its own
// The second operand of union and intersection: dense 50 000 .. 149 999
// (half shared), sparse every 2062nd number (half of its members shared),
// scattered another spread (almost nothing shared).
int32_t member(int shape, int32_t i, bool second = false) {
    switch (shape) {
    case 0:
        return second ? i + kMembers / 2 : i;
    case 1:
        return second ? i * 2062 : i * 1031;
    default:
        // An odd multiplier is a bijection modulo 2^31: no two members meet.
        return static_cast<int32_t>((static_cast<uint32_t>(i) * 2654435761u + (second ? 0x3C6EF372u : 0u)) &
                                    0x7fffffffu);
    }
}

const char* shape_name(int64_t shape) {
    return shape == 0 ? "dense" : shape == 1 ? "sparse" : "scattered";
}

// An engine pool as the context's default pool, for one run.
class BitmapPool {
public:
    BitmapPool() : database_({.create_file = false, .buffers = 0, .transactions = false}) {
        pool_ = EPOOL_create_pool(database_.context());
        database_.context()->default_pool = pool_;
    }
    ~BitmapPool() {
        database_.context()->default_pool = database_.db()->permanent_pool;
        EPOOL_delete_pool(database_.context(), pool_);
    }
    EngineContext* context() { return database_.context(); }

    NumberBitmap* make(int shape, bool second = false) {
        NumberBitmap* bitmap = nullptr;
        for (int32_t i = 0; i < kMembers; ++i)
            BITMAP_add(context(), &bitmap, member(shape, i, second));
        return bitmap;
    }

private:
    Kolvane::bench::BenchDatabase database_;
    BlockPool* pool_ = nullptr;
};

// Time per member, for benchmarks whose iteration handles many.
void per_member(benchmark::State& state, int64_t members) {
    state.counters["per_member"] = benchmark::Counter(static_cast<double>(state.iterations() * members),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One new member per iteration; after kMembers the set is emptied (its
// segments and buckets go to the pool's free lists and are taken again).
void BM_BitmapAdd(benchmark::State& state) {
    BitmapPool pool;
    const int shape = static_cast<int>(state.range(0));
    NumberBitmap* bitmap = nullptr;
    int32_t i = 0;
    for (auto _ : state) {
        BITMAP_add(pool.context(), &bitmap, member(shape, i));
        if (++i == kMembers) {
            BITMAP_clear_all(&bitmap);
            i = 0;
        }
    }
    BITMAP_free(bitmap);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(shape_name(shape));
}
BENCHMARK(BM_BitmapAdd)->DenseRange(0, 2);

// Tests of a 100 000-member set: members in turn (argument 1 = 1) or
// numbers just beside them that are not members (0; for dense sets the
// numbers above the set).
void BM_BitmapContains(benchmark::State& state) {
    BitmapPool pool;
    const int shape = static_cast<int>(state.range(0));
    const bool members = state.range(1) != 0;
    NumberBitmap* bitmap = pool.make(shape);
    std::vector<int32_t> probes(kMembers);
    for (int32_t i = 0; i < kMembers; ++i)
        probes[static_cast<size_t>(i)] =
            members ? member(shape, i) : (shape == 0 ? kMembers + i : (member(shape, i) + 1) & 0x7fffffff);
    size_t next = 0;
    int64_t found = 0;
    for (auto _ : state) {
        found += BITMAP_contains(bitmap, probes[next]);
        if (++next == probes.size())
            next = 0;
    }
    benchmark::DoNotOptimize(found);
    BITMAP_free(bitmap);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(shape_name(shape)) + (members ? ", members" : ", not members"));
}
BENCHMARK(BM_BitmapContains)->ArgsProduct({{0, 1, 2}, {1, 0}});

// A whole forward walk of a 100 000-member set per iteration.
void BM_BitmapNextMemberWalk(benchmark::State& state) {
    BitmapPool pool;
    const int shape = static_cast<int>(state.range(0));
    NumberBitmap* bitmap = pool.make(shape);
    int64_t seen = 0;
    for (auto _ : state) {
        for (int32_t n = -1; BITMAP_next_member(bitmap, &n, kBitmapForward);)
            ++seen;
    }
    if (seen != state.iterations() * kMembers)
        state.SkipWithError("the walk did not see every member");
    BITMAP_free(bitmap);
    per_member(state, kMembers);
    state.SetLabel(shape_name(shape));
}
BENCHMARK(BM_BitmapNextMemberWalk)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Both operate destructively, so each iteration works on two sets made
// afresh outside the timing; both are freed outside it too.
template <bool union_of>
void combine(benchmark::State& state) {
    BitmapPool pool;
    const int shape = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        NumberBitmap* a = pool.make(shape);
        NumberBitmap* b = pool.make(shape, true);
        state.ResumeTiming();
        NumberBitmap** answer = union_of ? BITMAP_union(&a, &b) : BITMAP_intersect(&a, &b);
        benchmark::DoNotOptimize(answer);
        state.PauseTiming();
        BITMAP_free(a);
        BITMAP_free(b);
        state.ResumeTiming();
    }
    per_member(state, 2 * kMembers);
    state.SetLabel(shape_name(shape));
}

void BM_BitmapUnion(benchmark::State& state) { combine<true>(state); }
BENCHMARK(BM_BitmapUnion)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_BitmapIntersect(benchmark::State& state) { combine<false>(state); }
BENCHMARK(BM_BitmapIntersect)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
