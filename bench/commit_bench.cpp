// commit_bench.cpp: durable commits with forced writes on (write-through
// files, 4 KB pages): many small rows stored in one transaction and its
// commit, a one-row transaction's commit, and the bare fdatasync rate of
// the disk the database lives on.  Prints figures only.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "bench/bench_database.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/versions/version_data.h"

using namespace Kolvane;

namespace {

constexpr uint16_t kRelation = 128;
constexpr uint16_t kRecordLength = 40;  // an integer key, an integer, a 24-character text
constexpr uint32_t kPageSize = 4096;

class CommitDatabase {
public:
    explicit CommitDatabase(uint32_t buffers)
        : database_({.page_size = kPageSize, .forced_writes = true, .buffers = buffers}) {
        relation_ = database_.make_relation(kRelation, kRecordLength);
        RecordAccess holder;
        holder.relation = relation_;
        record_ = REC_make_record_buffer(context(), &holder, relation_->current_format, database_.db()->permanent_pool);
        std::memset(record_->data(), 'x', kRecordLength);
    }
    ~CommitDatabase() { BlockPool::release(record_); }

    EngineContext* context() { return database_.context(); }
    const std::string& directory() const { return database_.directory(); }
    TransactionRecord* start() { return TRN_start(context(), 0, nullptr); }
    void commit(TransactionRecord* transaction) { TRN_commit(context(), transaction, false); }
    void store(TransactionRecord* transaction, int32_t key) {
        std::memcpy(record_->data(), &key, sizeof key);
        RecordAccess access;
        access.relation = relation_;
        access.record = record_;
        REC_store(context(), &access, transaction);
    }

private:
    Kolvane::bench::BenchDatabase database_;
    RelationBlock* relation_ = nullptr;
    RecordBuffer* record_ = nullptr;
};

// Argument rows stored in one transaction, then its durable commit; the
// counters give the two parts apart.
void BM_BulkLoadAndCommit(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    double store_seconds = 0, commit_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<CommitDatabase> made(std::in_place, kPcacheMaxBuffers);
        CommitDatabase& db = *made;
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        TransactionRecord* transaction = db.start();
        for (int32_t key = 0; key < rows; ++key)
            db.store(transaction, key);
        const auto stored = std::chrono::steady_clock::now();
        db.commit(transaction);
        const auto committed = std::chrono::steady_clock::now();
        store_seconds += std::chrono::duration<double>(stored - begin).count();
        commit_seconds += std::chrono::duration<double>(committed - stored).count();
        state.PauseTiming();  // the database's removal is not timed
        made.reset();
        state.ResumeTiming();
    }
    state.counters["store_s"] = benchmark::Counter(store_seconds, benchmark::Counter::kAvgIterations);
    state.counters["commit_s"] = benchmark::Counter(commit_seconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BulkLoadAndCommit)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A one-row transaction with its durable commit, one client.
void BM_OneRowCommit(benchmark::State& state) {
    CommitDatabase db(1024);
    int32_t key = 0;
    for (auto _ : state) {
        TransactionRecord* transaction = db.start();
        db.store(transaction, key++);
        db.commit(transaction);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRowCommit)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The disk's own limit: a 4 KB write and an fdatasync, in the directory
// the databases live in.
void BM_WriteAndFdatasync(benchmark::State& state) {
    CommitDatabase db(64);
    const std::string path = db.directory() + "sync_probe";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    char page[kPageSize] = {};
    for (auto _ : state) {
        if (::pwrite(fd, page, sizeof page, 0) != static_cast<ssize_t>(sizeof page) || ::fdatasync(fd) != 0)
            state.SkipWithError("write or fdatasync failed");
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteAndFdatasync)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
