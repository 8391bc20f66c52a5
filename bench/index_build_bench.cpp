// index_build_bench.cpp: CREATE INDEX over 1,000,000 rows as the engine's
// index creation runs it (IDXM_build_index: every record read, keys sorted,
// the tree loaded bottom-up), its transaction's commit included, with
// SQLite's CREATE INDEX on the same rows in the same run; printed as
// "name value unit" lines.
//
// Usage: index_build_bench [-n rows] [-r reps]
//
// Rows are (id, a, b), as the anchor benchmark's peers store them:
//   id  1..rows
//   a   (id * 2654435761) % 1000000   (scattered integers, the indexed one)
//   b   id as 24 decimal digits
// stored as one 36-byte record (4 bytes of null flags, id and a as 32-bit
// integers, b as 24 characters).  The rows are loaded once per repetition
// (kolvane_load_rows), then the index on a is built (kolvane_create_index),
// and a unique index on id after it (kolvane_create_unique_index).  4 KB
// pages, forced writes on (a commit returns once its pages are on the disk),
// a page cache that holds the relation and its indices.  SQLite (when the
// build found it) runs CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER,
// b TEXT), the same rows in one transaction, then CREATE INDEX on a, with
// synchronous=FULL and a cache that holds the database; figures carry the
// prefix sqlite_.  Every repetition uses fresh databases, removed at the
// end.  A failure prints its status code and exits with 1.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "bench/bench_report.h"
#include "bench/anchor_rows.h"
#include "bench/bench_database.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/index/btree_check.h"
#include "engine/storage/index/index_builds.h"
#include "engine/storage/index/index_key.h"
#include "engine/storage/versions/record_version.h"

#ifdef KO_BENCH_SQLITE
#include "bench/sqlite_peer.h"
#endif

using namespace Kolvane;

namespace {

constexpr uint16_t kRelation = bench::kAnchorRelation;
constexpr uint16_t kRowLength = bench::kAnchorRowLength;
constexpr uint32_t kIdOffset = bench::kAnchorIdOffset;
constexpr uint32_t kValueOffset = bench::kAnchorValueOffset;
constexpr uint32_t kTextOffset = bench::kAnchorTextOffset;
constexpr uint16_t kTextLength = bench::kAnchorTextLength;
constexpr uint32_t kPageSize = bench::kAnchorPageSize;
// 256 MB of buffers: the relation (about 60 MB) and its indices stay cached.
constexpr uint32_t kBuffers = 65536;

struct Options {
    long rows = 1000000;
    int reps = 1;
};

// One repetition on the engine: a fresh database, the rows, two builds.
class EngineRun {
public:
    explicit EngineRun(const Options& options)
        : options_(options),
          database_(bench::DatabaseOptions{.page_size = kPageSize, .forced_writes = true, .buffers = kBuffers}) {
        fields_[0] = CONV_describe(DT_INTEGER, 4, reinterpret_cast<uint8_t*>(uintptr_t{kIdOffset}));
        fields_[1] = CONV_describe(DT_INTEGER, 4, reinterpret_cast<uint8_t*>(uintptr_t{kValueOffset}));
        fields_[2] = CONV_describe_text(DT_CHAR, 0, kTextLength, reinterpret_cast<uint8_t*>(uintptr_t{kTextOffset}));
        format_ = RecordFormat{kRowLength, 3, 1, fields_};
        formats_[1] = &format_;
        relation_ = DPG_relation(database_.context(), kRelation);
        DPG_create_relation_pages(database_.context(), relation_);
        relation_->formats = formats_;
        relation_->format_count = 2;
        relation_->current_format = &format_;
        relation_->current_format_number = 1;
    }

    void run() {
        try {
            RSE_install_index_evaluator();
            load();
            build("kolvane_create_index", 1, 0, "T_A");
            build("kolvane_create_unique_index", 0, IDXF_UNIQUE, "T_ID");
        } catch (const status_exception&) {
            bench::fail("a step", database_.status());
        }
    }

private:
    EngineContext* context() { return database_.context(); }

    void load() {
        const double start = bench::now();
        TransactionRecord* writer = TRN_start(context(), 0, nullptr);
        void* memory = context()->default_pool->allocate(kRecBufferOverhead + kRowLength, kRecBufferType);
        auto* record = new (memory) RecordBuffer();
        record->format = &format_;
        record->capacity = kRowLength;
        for (long id = 1; id <= options_.rows; ++id) {
            bench::fill_anchor_row(record->data(), id);
            RecordAccess access;
            access.relation = relation_;
            access.record = record;
            REC_store(context(), &access, writer);
        }
        BlockPool::release(record);
        TRN_commit(context(), writer, false);
        printf("kolvane_load_rows %.3f s\n", bench::now() - start);
    }

    // CREATE INDEX as index creation runs it: the build in a transaction of
    // its own and the commit that writes the tree.
    void build(const char* figure, uint16_t field, uint8_t flags, const char* name) {
        IndexDescription description;
        description.segment_count = 1;
        description.flags = flags;
        description.segments[0] = {field, KT_NUMERIC};
        uint8_t id = 0;
        float selectivity = 0;
        const double start = bench::now();
        TransactionRecord* transaction = TRN_start(context(), 0, nullptr);
        IDXM_build_index(context(), relation_, &description, name, &id, transaction, &selectivity);
        TRN_commit(context(), transaction, false);
        const double seconds = bench::now() - start;
        printf("%s %.3f s\n", figure, seconds);
        printf("%s_rate %.0f rows/s\n", figure, static_cast<double>(options_.rows) / seconds);
        const TreeCheck check = BTX_check_index(context(), relation_, id);
        printf("# %s: %zu tree pages, selectivity %g, tree %s\n", name, check.page_list.size(),
               static_cast<double>(selectivity), check.sound() ? "sound" : "NOT SOUND");
    }

    Options options_;
    bench::BenchDatabase database_;
    ValueDescriptor fields_[3];
    RecordFormat format_;
    RecordFormat* formats_[2] = {};
    RelationBlock* relation_ = nullptr;
};

#ifdef KO_BENCH_SQLITE
using bench::sqlite_check;
using bench::sqlite_exec;

// The same rows and the same index in SQLite, in the same scratch directory.
void sqlite_run(const Options& options, const std::string& directory) {
    const std::string path = directory + "sqlite_index.db";
    sqlite3* db = nullptr;
    sqlite_check(db, sqlite3_open(path.c_str(), &db), "open");
    sqlite_exec(db, "PRAGMA journal_mode=DELETE");
    sqlite_exec(db, "PRAGMA synchronous=FULL");
    sqlite_exec(db, "PRAGMA cache_size=-400000");
    sqlite_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
    double start = bench::now();
    sqlite_exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite_check(db, sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr), "prepare");
    char text[kTextLength + 1];
    for (long id = 1; id <= options.rows; ++id) {
        snprintf(text, sizeof text, "%024ld", id);
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_int64(insert, 2, bench::anchor_value(id));
        sqlite3_bind_text(insert, 3, text, kTextLength, SQLITE_STATIC);
        sqlite_check(db, sqlite3_step(insert), "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite_exec(db, "COMMIT");
    printf("sqlite_load_rows %.3f s\n", bench::now() - start);
    start = bench::now();
    sqlite_exec(db, "CREATE INDEX t_a ON t(a)");
    const double seconds = bench::now() - start;
    printf("sqlite_create_index %.3f s\n", seconds);
    printf("sqlite_create_index_rate %.0f rows/s\n", static_cast<double>(options.rows) / seconds);
    sqlite3_close(db);
    unlink(path.c_str());
    unlink((path + "-journal").c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int opt; (opt = getopt(argc, argv, "n:r:")) != -1;) {
        if (opt == 'n')
            options.rows = atol(optarg);
        else if (opt == 'r')
            options.reps = atoi(optarg);
        else {
            fprintf(stderr, "usage: index_build_bench [-n rows] [-r reps]\n");
            return 2;
        }
    }
    if (options.rows < 1 || options.reps < 1) {
        fprintf(stderr, "index_build_bench: rows and reps must be positive\n");
        return 2;
    }
    printf("# pages=%u forced_writes=on buffers=%u rows=%ld reps=%d\n", kPageSize, kBuffers, options.rows,
           options.reps);
    for (int rep = 0; rep < options.reps; ++rep) {
        std::string directory;
        {
            EngineRun run(options);
            run.run();
#ifdef KO_BENCH_SQLITE
            // The engine's scratch directory is removed with it: SQLite's
            // database goes beside it, in the temporary directory.
            directory = "/tmp/";
#endif
        }
#ifdef KO_BENCH_SQLITE
        sqlite_run(options, directory + "ko_index_build_bench_" + std::to_string(getpid()) + "_");
#else
        if (rep == 0)
            printf("# sqlite: not found by the build\n");
#endif
    }
    return 0;
}
