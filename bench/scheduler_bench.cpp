// scheduler_bench.cpp: what entering and leaving the engine costs: the
// single-thread shortcut, the locked path of one thread once the process is
// multi-threaded, and several threads taking turns.  Prints figures only.
#include <benchmark/benchmark.h>

#include <thread>

#include "common/threads/scheduler.h"

using namespace Kolvane;

namespace {

// Registered first: while only this thread has used the engine it takes the
// shortcut, which no other benchmark of the program may have spoilt yet.
void BM_EnterLeaveShortcut(benchmark::State& state) {
    for (auto _ : state) {
        SCH_acquire_engine();
        SCH_release_engine();
    }
}
BENCHMARK(BM_EnterLeaveShortcut);

// One thread on the locked path (the process is made multi-threaded, without
// thread support, so the benchmark's own threads may enter).
void BM_EnterLeaveLocked(benchmark::State& state) {
    SCH_enable_threads(1);
    if (state.thread_index() == 0) {
        // A second thread once in the engine ends the shortcuts for good.
        std::thread other([] {
            SCH_acquire_engine();
            SCH_release_engine();
        });
        other.join();
    }
    for (auto _ : state) {
        SCH_acquire_engine();
        SCH_release_engine();
    }
}
BENCHMARK(BM_EnterLeaveLocked);

// Several threads taking turns; every pass hands the engine on when others wait.
void BM_EnterLeaveContended(benchmark::State& state) {
    for (auto _ : state) {
        SCH_acquire_engine();
        benchmark::ClobberMemory();
        SCH_release_engine();
    }
}
BENCHMARK(BM_EnterLeaveContended)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Turns of about a microsecond of private work each, like a point read: the
// figure per turn against one thread's shows what the hand-over adds.
void BM_EnterLeaveWork(benchmark::State& state) {
    uint64_t mix = 88172645463325252ULL + static_cast<uint64_t>(state.thread_index());
    for (auto _ : state) {
        SCH_acquire_engine();
        for (int i = 0; i < 300; ++i) {
            mix ^= mix << 13;
            mix ^= mix >> 7;
            mix ^= mix << 17;
        }
        benchmark::DoNotOptimize(mix);
        SCH_release_engine();
    }
}
BENCHMARK(BM_EnterLeaveWork)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Holding the engine and yielding to the others, the engine's reschedule
// point.  The engine is entered and left inside the timed loop: the loop's
// start and stop barriers must not be waited at while holding it.
void BM_YieldContended(benchmark::State& state) {
    benchmark::IterationCount done = 0;
    for (auto _ : state) {
        if (done == 0)
            SCH_acquire_engine();
        SCH_yield_engine();
        if (++done == state.max_iterations)
            SCH_release_engine();
    }
}
BENCHMARK(BM_YieldContended)->Threads(4)->UseRealTime();

}  // namespace
