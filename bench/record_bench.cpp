// record_bench.cpp: the multi-version core over a database whose page cache
// holds every page the run makes, with 1 KB and 4 KB pages: storing and
// reading small records, a sequential scan, changing one record in one
// transaction and across transactions, starting and committing
// transactions, and how stores and commits scale with a transaction's size.
// Prints figures only.
//
// The database is made without forced writes (its files are not
// write-through), so a commit's page writes reach the host's cache only and
// the figures are those of the engine, not of the disk.  The flush policy
// (an fdatasync after MaxUnflushedWrites committing writes) is off wherever
// a commit is timed, unless the label says "flush policy as configured".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/changes/savepoint_end.h"

using namespace Kolvane;

namespace {

constexpr uint16_t kRelation = 128;
constexpr uint16_t kRecordLength = 100;  // a small record
constexpr int kScanRecords = 10000;

// The page cache: 64 MB of buffers (at most the cache's ceiling), more than
// any run here fills.
uint32_t buffers_for(uint32_t page_size) { return std::min<uint32_t>(kPcacheMaxBuffers, (64u << 20) / page_size); }

// A record image: every seventh byte is seed, the rest count up slowly, so
// two seeds differ in a seventh of the bytes (a modify stores its back
// version as differences).
std::vector<uint8_t> image_of(uint8_t seed) {
    std::vector<uint8_t> image(kRecordLength);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>((i % 7 == 0) ? seed : i / 7);
    return image;
}

// A database with the test relation and the record buffers the calls use.
class RecordDatabase {
public:
    explicit RecordDatabase(uint32_t page_size, bool flush_policy = true)
        : database_({.page_size = page_size,
                     .buffers = buffers_for(page_size),
                     .configuration = flush_policy ? std::string()
                                                   : "MaxUnflushedWrites = -1\nMaxUnflushedWriteTime = -1\n"}) {
        relation_ = database_.make_relation(kRelation, kRecordLength);
        for (uint8_t seed : {uint8_t{1}, uint8_t{2}}) {
            RecordBuffer* record = buffer();
            const std::vector<uint8_t> image = image_of(seed);
            std::memcpy(record->data(), image.data(), image.size());
            images_.push_back(record);
        }
    }
    ~RecordDatabase() {
        for (RecordBuffer* record : buffers_)
            BlockPool::release(record);
    }

    EngineContext* context() { return database_.context(); }
    RelationBlock* relation() { return relation_; }
    BlockPool* pool() { return database_.db()->permanent_pool; }

    // A record buffer of the relation's format (freed with the database).
    RecordBuffer* buffer() {
        RecordAccess holder;
        holder.relation = relation_;
        RecordBuffer* record = REC_make_record_buffer(context(), &holder, relation_->current_format, pool());
        buffers_.push_back(record);
        return record;
    }
    // The image of seed 1 or 2.
    RecordBuffer* image(int which) { return images_[static_cast<size_t>(which & 1)]; }

    TransactionRecord* start() { return TRN_start(context(), 0, nullptr); }
    void commit(TransactionRecord* transaction) { TRN_commit(context(), transaction, false); }

    int32_t store(TransactionRecord* transaction, int which = 0) {
        RecordAccess access;
        access.relation = relation_;
        access.record = image(which);
        REC_store(context(), &access, transaction);
        return access.number;
    }
    // Reads the record into holder (whose buffer is kept) as an update does
    // and replaces its data by image `which`.
    void modify(TransactionRecord* transaction, RecordAccess* holder, int32_t number, int which) {
        holder->number = number;
        holder->relation = relation_;
        if (!REC_get(context(), holder, 0, transaction, pool()))
            throw std::runtime_error("record not found");
        RecordAccess replacement;
        replacement.relation = relation_;
        replacement.record = image(which);
        REC_modify(context(), holder, &replacement, transaction);
    }

    // Versions in the record's chain as stored.
    int chain_length(int32_t number) {
        RecordAccess access;
        access.relation = relation_;
        access.number = number;
        if (!DPG_get_record(context(), &access, kPcacheLevelRead))
            return 0;
        int length = 1;
        while (access.back_page) {
            DPG_fetch_back_version(context(), &access, kPcacheLevelRead, 1);
            ++length;
        }
        PCACHE_release_page(context(), &access.window);
        return length;
    }

    // The relation's data pages now.
    int32_t data_pages() {
        relation_->data_page_count = 0;  // counted again
        return DPG_count_data_pages(context(), relation_);
    }

private:
    Kolvane::bench::BenchDatabase database_;
    RelationBlock* relation_ = nullptr;
    std::vector<RecordBuffer*> images_;
    std::vector<RecordBuffer*> buffers_;
};

// A statement's savepoint around one change (argument "statement"): started
// with a running verb, released into the savepoint below at the end.
class Statement {
public:
    Statement(EngineContext* context, TransactionRecord* transaction, bool on)
        : context_(context), transaction_(transaction), on_(on) {
        if (on_)
            REC_start_savepoint(context, transaction)->verb_count = 1;
    }
    ~Statement() {
        if (!on_)
            return;
        try {
            transaction_->savepoints->verb_count = 0;
            REC_undo_savepoint(context_, transaction_);
        } catch (const status_exception&) {
            // The transaction-level savepoint is flagged; the transaction
            // can only end dead.
        }
    }

private:
    EngineContext* context_;
    TransactionRecord* transaction_;
    bool on_;
};

uint32_t page_size_of(const benchmark::State& state) { return static_cast<uint32_t>(state.range(0)); }

std::string page_label(const benchmark::State& state) { return std::to_string(state.range(0) / 1024) + " KB pages"; }

// Per-record time, for benchmarks whose iteration handles many.
void per_record(benchmark::State& state, int64_t records) {
    state.counters["per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * records),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// REC_store of a new 100-byte record per iteration, all in one transaction
// (committed after the timing); argument 1: each in a statement savepoint.
// The figure grows with the number of iterations the run makes (see
// BM_StoreRecordsInOneTransaction).
void BM_StoreSmallRecord(benchmark::State& state) {
    RecordDatabase db(page_size_of(state));
    const bool statement = state.range(1) != 0;
    TransactionRecord* transaction = db.start();
    for (auto _ : state) {
        Statement scope(db.context(), transaction, statement);
        benchmark::DoNotOptimize(db.store(transaction));
    }
    db.commit(transaction);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(page_label(state) + (statement ? ", statement savepoints" : ""));
}
BENCHMARK(BM_StoreSmallRecord)->ArgsProduct({{1024, 4096}, {0, 1}});

// Argument-1 records stored in one transaction per iteration, timed whole
// (the commit after them is not): whether a store costs more as the
// transaction's dirty pages grow.
void BM_StoreRecordsInOneTransaction(benchmark::State& state) {
    RecordDatabase db(page_size_of(state), false);
    const int64_t records = state.range(1);
    for (auto _ : state) {
        TransactionRecord* transaction = db.start();
        for (int64_t i = 0; i < records; ++i)
            db.store(transaction);
        state.PauseTiming();
        db.commit(transaction);
        state.ResumeTiming();
    }
    per_record(state, records);
    state.SetLabel(page_label(state));
}
BENCHMARK(BM_StoreRecordsInOneTransaction)
    ->ArgsProduct({{1024, 4096}, {1000, 10000, 100000}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// REC_get of committed 100-byte records (10 000, read in turn) by a later
// snapshot transaction, materialised into one kept buffer.
void BM_GetSmallRecord(benchmark::State& state) {
    RecordDatabase db(page_size_of(state));
    TransactionRecord* writer = db.start();
    std::vector<int32_t> numbers;
    for (int i = 0; i < kScanRecords; ++i)
        numbers.push_back(db.store(writer));
    db.commit(writer);
    TransactionRecord* reader = db.start();
    RecordAccess access;
    access.relation = db.relation();
    access.record = db.buffer();
    size_t next = 0;
    for (auto _ : state) {
        access.number = numbers[next];
        if (!REC_get(db.context(), &access, 0, reader, db.pool())) {
            state.SkipWithError("a record was not found");
            break;
        }
        if (++next == numbers.size())
            next = 0;
    }
    db.commit(reader);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(page_label(state));
}
BENCHMARK(BM_GetSmallRecord)->Arg(1024)->Arg(4096);

// A whole REC_next walk over 10 000 committed records per iteration.
void BM_ScanRecords(benchmark::State& state) {
    RecordDatabase db(page_size_of(state));
    TransactionRecord* writer = db.start();
    for (int i = 0; i < kScanRecords; ++i)
        db.store(writer);
    db.commit(writer);
    TransactionRecord* reader = db.start();
    RecordAccess access;
    access.relation = db.relation();
    access.record = db.buffer();
    int64_t seen = 0;
    for (auto _ : state) {
        access.number = -1;
        while (REC_next(db.context(), &access, 0, reader, db.pool(), 0))
            ++seen;
    }
    db.commit(reader);
    if (seen != state.iterations() * kScanRecords)
        state.SkipWithError("the scan did not see every record");
    per_record(state, kScanRecords);
    state.SetLabel(page_label(state));
}
BENCHMARK(BM_ScanRecords)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

// One record read and modified again and again by the transaction that
// stored it: its own version is changed in place (argument 1: each change
// in a statement savepoint, which keeps an undo image).
void BM_ModifyInPlace(benchmark::State& state) {
    RecordDatabase db(page_size_of(state));
    const bool statement = state.range(1) != 0;
    TransactionRecord* transaction = db.start();
    const int32_t number = db.store(transaction);
    RecordAccess holder;
    holder.record = db.buffer();
    int which = 1;
    for (auto _ : state) {
        Statement scope(db.context(), transaction, statement);
        db.modify(transaction, &holder, number, which++);
    }
    state.counters["chain"] = db.chain_length(number);
    db.commit(transaction);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(page_label(state) + ", get + modify" + (statement ? ", statement savepoints" : ""));
}
BENCHMARK(BM_ModifyInPlace)->ArgsProduct({{1024, 4096}, {0, 1}});

// One committed record modified once by each of a run of transactions: each
// change stores a back version, and a reader whose oldest snapshot is above
// the writer of the version it reads purges the back versions behind it.
// Timed: the REC_get and REC_modify (in a statement); the start and commit
// around them, and the reader of mode 1, are not.  Argument 1, the mode:
//   0  changes only;
//   1  a transaction that only reads the record runs between two changes;
//   2  nothing between the pauses: the cost of pausing and resuming the
//      timing twice, to subtract from modes 0 and 1.
// Counters: "chain", the record's versions at the end; "snapshot_lag", a
// changing transaction's number minus its oldest snapshot.
void BM_ModifyAcrossTransactions(benchmark::State& state) {
    RecordDatabase db(page_size_of(state), false);
    const int mode = static_cast<int>(state.range(1));
    TransactionRecord* first = db.start();
    const int32_t number = db.store(first);
    db.commit(first);
    RecordAccess holder;
    holder.record = db.buffer();
    RecordAccess seen;
    seen.record = db.buffer();
    int which = 1;
    int32_t lag = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (mode == 1) {
            TransactionRecord* reader = db.start();
            seen.relation = db.relation();
            seen.number = number;
            REC_get(db.context(), &seen, 0, reader, db.pool());
            db.commit(reader);
        }
        TransactionRecord* transaction = db.start();
        lag = transaction->number - transaction->oldest_snapshot;
        state.ResumeTiming();
        if (mode != 2) {
            Statement scope(db.context(), transaction, true);
            db.modify(transaction, &holder, number, which++);
        }
        state.PauseTiming();
        db.commit(transaction);
        state.ResumeTiming();
    }
    state.counters["chain"] = db.chain_length(number);
    state.counters["data_pages"] = db.data_pages();
    state.counters["snapshot_lag"] = lag;
    state.SetItemsProcessed(state.iterations());
    static const char* const modes[] = {", get + modify in a statement",
                                        ", get + modify in a statement, a reader between changes",
                                        ", timing paused and resumed only"};
    state.SetLabel(page_label(state) + modes[mode]);
}
BENCHMARK(BM_ModifyAcrossTransactions)->ArgsProduct({{1024, 4096}, {0, 1, 2}});

// The same cycle timed whole: TRN_start, REC_get + REC_modify in a
// statement, TRN_commit (which writes the data page and the inventory page).
void BM_StartModifyCommit(benchmark::State& state) {
    RecordDatabase db(page_size_of(state), false);
    TransactionRecord* first = db.start();
    const int32_t number = db.store(first);
    db.commit(first);
    RecordAccess holder;
    holder.record = db.buffer();
    int which = 1;
    for (auto _ : state) {
        TransactionRecord* transaction = db.start();
        {
            Statement scope(db.context(), transaction, true);
            db.modify(transaction, &holder, number, which++);
        }
        db.commit(transaction);
    }
    state.counters["chain"] = db.chain_length(number);
    state.counters["data_pages"] = db.data_pages();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(page_label(state) + ", flush policy off");
}
BENCHMARK(BM_StartModifyCommit)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

// TRN_start + TRN_commit of a transaction that changes nothing (argument 1:
// 0 keeps the flush policy, 1 turns it off).
void BM_StartCommitEmpty(benchmark::State& state) {
    const bool policy = state.range(1) == 0;
    RecordDatabase db(page_size_of(state), policy);
    for (auto _ : state)
        db.commit(db.start());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(page_label(state) + (policy ? ", flush policy as configured" : ", flush policy off"));
}
BENCHMARK(BM_StartCommitEmpty)->ArgsProduct({{1024, 4096}, {0, 1}})->Unit(benchmark::kMicrosecond);

// TRN_start + REC_store of one record (in a statement) + TRN_commit, which
// writes the transaction's pages and its inventory page.
void BM_StartStoreCommit(benchmark::State& state) {
    const bool policy = state.range(1) == 0;
    RecordDatabase db(page_size_of(state), policy);
    for (auto _ : state) {
        TransactionRecord* transaction = db.start();
        {
            Statement scope(db.context(), transaction, true);
            db.store(transaction);
        }
        db.commit(transaction);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(page_label(state) + (policy ? ", flush policy as configured" : ", flush policy off"));
}
BENCHMARK(BM_StartStoreCommit)->ArgsProduct({{1024, 4096}, {0, 1}})->Unit(benchmark::kMicrosecond);

// TRN_commit alone of a transaction that stored argument-1 records (the
// start and the stores are not timed): the commit writes every page the
// stores made dirty.
void BM_CommitAfterStores(benchmark::State& state) {
    RecordDatabase db(page_size_of(state), false);
    const int64_t records = state.range(1);
    for (auto _ : state) {
        state.PauseTiming();
        TransactionRecord* transaction = db.start();
        for (int64_t i = 0; i < records; ++i)
            db.store(transaction);
        state.ResumeTiming();
        db.commit(transaction);
    }
    per_record(state, records);
    state.SetLabel(page_label(state) + ", flush policy off");
}
BENCHMARK(BM_CommitAfterStores)
    ->ArgsProduct({{1024, 4096}, {1000, 10000, 50000}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
