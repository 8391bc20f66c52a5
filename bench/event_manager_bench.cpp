// event_manager_bench.cpp: event manager throughput: posts that nobody
// awaits, queueing and cancelling interest, and the round trip of a post
// to a delivery on the watcher thread for one and for many waiting
// requests.  Prints figures only.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/ipc/event_manager.h"
#include "common/ipc/event_table.h"

using namespace Kolvane;

namespace {

Kolvane::bench::BenchRoot& bench_root() {
    static Kolvane::bench::BenchRoot root("event_bench", [] { EVT_detach_table(); });
    return root;
}

std::vector<uint8_t> block_of(const std::string& name, int32_t count) {
    std::vector<uint8_t> block{1, static_cast<uint8_t>(name.size())};
    block.insert(block.end(), name.begin(), name.end());
    uint8_t bytes[4];
    EVT_put_count(bytes, count);
    block.insert(block.end(), bytes, bytes + 4);
    return block;
}

// Counts deliveries and lets the benchmark wait for them.
struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t delivered = 0;

    static void routine(void* argument, uint16_t, const uint8_t*) {
        auto* self = static_cast<Counter*>(argument);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->delivered;
        self->changed.notify_all();
    }
    void wait_for(uint64_t count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return delivered >= count; });
    }
};

void post(const std::string& name, int32_t count) {
    QEL_STATUS status[QEL_STATUS_LENGTH];
    EVT_post_event(status, 2, "db", static_cast<uint32_t>(name.size()), name.data(), count);
}

void BM_PostNobodyAwaits(benchmark::State& state) {
    bench_root();
    QEL_STATUS status[QEL_STATUS_LENGTH];
    EVT_attach_table(status);
    for (auto _ : state)
        post("nobody", 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostNobodyAwaits);

void BM_QueueAndCancel(benchmark::State& state) {
    bench_root();
    QEL_STATUS status[QEL_STATUS_LENGTH];
    const uint32_t session = EVT_open_session(status);
    const std::vector<uint8_t> block = block_of("waited", 1000000);
    Counter counter;
    for (auto _ : state) {
        const uint32_t id =
            EVT_queue_interest(status, session, 2, "db", block.size(), block.data(), Counter::routine, &counter);
        EVT_cancel_interest(id);
    }
    state.SetItemsProcessed(state.iterations());
    EVT_close_session(session);
}
BENCHMARK(BM_QueueAndCancel);

// One post, then `requests` deliveries (one per session) through the
// watcher, each request queued again for the next round.
void BM_PostToDelivery(benchmark::State& state) {
    bench_root();
    const int requests = static_cast<int>(state.range(0));
    QEL_STATUS status[QEL_STATUS_LENGTH];
    std::vector<uint32_t> sessions;
    for (int i = 0; i < requests; ++i)
        sessions.push_back(EVT_open_session(status));
    Counter counter;
    // The event is made by the first round's interests and goes with the
    // sessions, so every run counts from 0.
    int32_t seen = 1;
    uint64_t expected = 0;
    for (auto _ : state) {
        for (uint32_t session : sessions) {
            const std::vector<uint8_t> block = block_of("round", seen);
            EVT_queue_interest(status, session, 2, "db", block.size(), block.data(), Counter::routine, &counter);
        }
        post("round", 1);
        EVT_deliver_pending();
        expected += static_cast<uint64_t>(requests);
        counter.wait_for(expected);
        ++seen;
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    for (uint32_t session : sessions)
        EVT_close_session(session);
}
BENCHMARK(BM_PostToDelivery)->Arg(1)->Arg(16)->Arg(128)->UseRealTime();

}  // namespace
