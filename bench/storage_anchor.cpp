// storage_anchor.cpp: the storage layer on the anchor workloads that the peer
// systems are measured on (durable one-row commits from 1 and 8 clients, a
// bulk load of 1,000,000 rows in one transaction, point reads from 1 and 8
// clients, a warm full scan), printed as "name value unit" lines.
//
// Usage: storage_anchor [-r reps] [-n single_commits] [-b bulk_rows]
//                       [-q point_reads] [-c clients] [-s extra_scans]
//                       [-p extra_read_pairs] [-w workloads] [-g hogs]
//
// -w runs only the workloads named in a comma-separated list: commit (the
// one-client commits), commit_c (the concurrent ones), bulk (the load with
// the reads and scans that use its rows); all three by default.
//
// -g runs the point reads from 1 and from `clients` clients once more while
// `hogs` threads (0: as many as the host has processors) spin beside them,
// printed as point_select_c1_hog and point_select_cN_hog with their ratio:
// how the engine's hand-over fares when every processor is busy.
//
// The storage layer is driven directly: 4 KB pages, forced writes on (the
// file is write-through, so a commit returns only once its pages are on the
// disk), a page cache that holds the whole relation.  Rows are (id, a, b):
//   id  the key, 1..rows; a point read finds its record number in a table
//       the load fills (there is no index at this level)
//   a   (id * 2654435761) % 1000000
//   b   id as 24 decimal digits
// stored as one 36-byte record (4 bytes of null flags, id and a as 32-bit
// integers, b as 24 characters).  Every client is a thread with its own
// attachment, lock owner, engine context and transaction; it enters the
// engine around every commit and every point read, as a dispatched call
// does.  Every repetition makes fresh databases in a directory of its own,
// removed at the end.  Prints figures only; a failure prints its status
// code and ends the run with exit code 1.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/anchor_rows.h"
#include "bench/bench_database.h"
#include "common/errors/exceptions.h"
#include "common/ipc/lock_manager.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/cache/buffer_latch.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/versions/record_version.h"

using namespace Kolvane;

namespace {

constexpr uint16_t kRelation = bench::kAnchorRelation;
constexpr uint16_t kRowLength = bench::kAnchorRowLength;
constexpr uint32_t kIdOffset = bench::kAnchorIdOffset;
constexpr uint32_t kValueOffset = bench::kAnchorValueOffset;
constexpr uint32_t kPageSize = bench::kAnchorPageSize;
// 128 MB of buffers: the loaded relation (about 60 MB) stays in the cache.
constexpr uint32_t kBuffers = 32768;

struct Options {
    int reps = 1;
    long single_commits = 5000;
    long rows = 1000000;
    long point_reads = 100000;
    int clients = 8;
    int extra_scans = 0;  // further timed scans, printed as comments (for profiling)
    // Further rounds of point reads from 1 and from `clients` clients, one
    // right after the other, printed as comments with their ratio: on a
    // shared host the ratio of two neighbouring runs wanders far less than
    // either figure.
    int extra_read_pairs = 0;
    int hogs = -1;  // spinning threads beside the hog reads (-1: no hog reads; 0: one per processor)
    bool commits = true;
    bool concurrent = true;
    bool bulk = true;
};

// Takes the -w list; -> false for a name it does not know.
bool choose_workloads(const char* list, Options* options) {
    options->commits = options->concurrent = options->bulk = false;
    std::string rest = list;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string name = rest.substr(0, comma);
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        if (name == "commit")
            options->commits = true;
        else if (name == "commit_c")
            options->concurrent = true;
        else if (name == "bulk")
            options->bulk = true;
        else
            return false;
    }
    return options->commits || options->concurrent || options->bulk;
}

int32_t field(const RecordBuffer* record, size_t offset) {
    int32_t value;
    std::memcpy(&value, record->data() + offset, sizeof value);
    return value;
}

// One database of the run with the bench relation; the constructing thread
// holds the engine until leave_engine().
class AnchorDatabase {
public:
    AnchorDatabase()
        : database_({.page_size = kPageSize, .forced_writes = true, .buffers = kBuffers}),
          relation_(database_.make_relation(kRelation, kRowLength)) {}

    bench::BenchDatabase& base() { return database_; }
    RelationBlock* relation() { return relation_; }
    std::string file() const { return database_.directory() + "bench.kdb"; }

private:
    bench::BenchDatabase database_;
    RelationBlock* relation_;
};

// A client: an attachment of its own (a lock owner of its own), an engine
// context and a record buffer; made and ended by its own thread inside the
// engine.
class Client {
public:
    Client(AnchorDatabase& database, int32_t id) : database_(database), id_(id) {}

    // Enters the engine, makes the attachment, and stays inside.
    void open() {
        DatabaseRecord* db = database_.base().db();
        bench::enter_context(&context_, db, nullptr, status_);
        SCH_acquire_engine();
        void* memory = db->permanent_pool->allocate(sizeof(AttachmentRecord), 0);
        attachment_ = new (memory) AttachmentRecord{};
        attachment_->database = db;
        attachment_->attachment_id = id_;
        attachment_->next = db->attachments;
        db->attachments = attachment_;
        context_.attachment = attachment_;
        LCK_init(&context_, kLckOwnerAttachment);
        RecordAccess holder;
        holder.relation = database_.relation();
        record_ = REC_make_record_buffer(&context_, &holder, database_.relation()->current_format,
                                         db->permanent_pool);
    }

    // Ends the attachment (inside the engine) and leaves the engine.
    void close() {
        DatabaseRecord* db = database_.base().db();
        while (attachment_->transactions)
            TRN_release(&context_, attachment_->transactions);
        LCK_fini(&context_, kLckOwnerAttachment);
        for (AttachmentRecord** link = &db->attachments; *link; link = &(*link)->next) {
            if (*link == attachment_) {
                *link = attachment_->next;
                break;
            }
        }
        BlockPool::release(record_);
        SCH_release_engine();
        bench::leave_context(&context_);
    }

    EngineContext* context() { return &context_; }
    QEL_STATUS* status() { return status_; }
    RecordBuffer* record() { return record_; }

private:
    AnchorDatabase& database_;
    int32_t id_;
    EngineContext context_{};
    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    AttachmentRecord* attachment_ = nullptr;
    RecordBuffer* record_ = nullptr;
};

// Runs body(client, index) on `count` client threads at once, the main
// thread outside the engine; setup runs in each thread inside the engine
// before the clock starts.  -> seconds from the start signal to the last
// thread's end.
class ClientRun {
public:
    using Body = std::function<void(Client&, int)>;

    ClientRun(AnchorDatabase& database, int count, Body setup, Body body)
        : database_(database), setup_(std::move(setup)), body_(std::move(body)) {
        for (int i = 0; i < count; ++i)
            threads_.push_back(std::make_unique<ThreadState>(this, i));
    }

    double run() {
        database_.base().leave_engine();
        for (auto& thread : threads_) {
            if (THR_spawn(&ClientRun::thread_main, thread.get(), 3, 0, nullptr) != 0)
                bench::fail("thread start", nullptr);
        }
        while (ready_.load() < static_cast<int>(threads_.size()))
            usleep(100);
        const double start = bench::now();
        go_.store(true);
        // The clients stamp their own ends; the main thread only sleeps.
        while (done_.load() < static_cast<int>(threads_.size()))
            usleep(2000);
        const double elapsed = last_end_.load() - start;
        while (closed_.load() < static_cast<int>(threads_.size()))
            usleep(100);
        database_.base().enter_engine();
        if (failure_.load() != 0) {
            QEL_STATUS status[QEL_STATUS_LENGTH] = {1, failure_.load()};
            bench::fail("a client", status);
        }
        return elapsed;
    }

private:
    struct ThreadState {
        ThreadState(ClientRun* run_, int index_) : run(run_), index(index_), client(run_->database_, 100 + index_) {}
        ClientRun* run;
        int index;
        Client client;
    };

    static int thread_main(void* argument) {
        auto* state = static_cast<ThreadState*>(argument);
        ClientRun* self = state->run;
        Client& client = state->client;
        bool opened = false;
        try {
            client.open();
            opened = true;
            self->setup_(client, state->index);
            SCH_release_engine();
        } catch (const status_exception&) {
            self->failure_.store(client.status()[1] ? client.status()[1] : -1);
            if (opened)
                SCH_release_engine();
        }
        self->ready_.fetch_add(1);
        while (!self->go_.load())
            std::this_thread::yield();
        if (self->failure_.load() == 0) {
            try {
                self->body_(client, state->index);
            } catch (const status_exception&) {
                self->failure_.store(client.status()[1] ? client.status()[1] : -1);
                if (SCH_thread_holds_engine())
                    SCH_release_engine();
            }
        }
        const double end = bench::now();
        double seen = self->last_end_.load();
        while (end > seen && !self->last_end_.compare_exchange_weak(seen, end)) {
        }
        self->done_.fetch_add(1);
        if (opened) {
            try {
                SCH_acquire_engine();
                client.close();
            } catch (const status_exception&) {
                SCH_release_engine();
            }
        }
        self->closed_.fetch_add(1);
        return 0;
    }

    AnchorDatabase& database_;
    Body setup_;
    Body body_;
    std::vector<std::unique_ptr<ThreadState>> threads_;
    std::atomic<int> ready_{0};
    std::atomic<bool> go_{false};
    std::atomic<int> done_{0};
    std::atomic<int> closed_{0};
    std::atomic<double> last_end_{0.0};
    std::atomic<QEL_STATUS> failure_{0};
};

// Where the commits of one workload spent their flushes, from two readings
// of the cache's figures, as comment lines.
void print_flush_figures(const char* name, const PcacheFlushFigures& before, long commits, double seconds) {
    const PcacheFlushFigures after = PCACHE_flush_figures();
    const auto flushes = static_cast<double>(after.group_flushes - before.group_flushes);
    const auto per_commit = [commits](uint64_t a, uint64_t b) {
        return static_cast<double>(a - b) / static_cast<double>(commits);
    };
    const auto per_flush_us = [flushes](uint64_t a, uint64_t b) {
        return flushes > 0 ? static_cast<double>(a - b) / flushes / 1e3 : 0.0;
    };
    printf("# %s: %.0f group flushes/s, each %.1f us, %.1f us idle before it, %.2f waits on it\n", name,
           flushes / seconds, per_flush_us(after.flush_ns, before.flush_ns),
           per_flush_us(after.idle_ns, before.idle_ns),
           flushes > 0 ? static_cast<double>(after.waits - before.waits) / flushes : 0.0);
    printf("# %s: per commit %.2f levels (%.2f with the header), %.2f pages written one at a time, "
           "%.2f states written by a flush's leader\n",
           name, per_commit(after.commit_levels, before.commit_levels),
           per_commit(after.header_levels, before.header_levels), per_commit(after.page_writes, before.page_writes),
           per_commit(after.leader_ends, before.leader_ends));
    const auto mean_us = [](uint64_t ns_after, uint64_t ns_before, uint64_t n_after, uint64_t n_before) {
        return n_after > n_before ? static_cast<double>(ns_after - ns_before) / 1e3 / static_cast<double>(n_after - n_before)
                                  : 0.0;
    };
    printf("# %s: per commit %.2f wakes by a flush's end (%.1f us after it), %.2f returns into the engine "
           "(%.1f us each), %.2f leader entries (%.1f us in, %.1f us held)\n",
           name, per_commit(after.wakes, before.wakes), mean_us(after.wake_ns, before.wake_ns, after.wakes, before.wakes),
           per_commit(after.returns, before.returns),
           mean_us(after.return_ns, before.return_ns, after.returns, before.returns),
           per_commit(after.leader_entries, before.leader_entries),
           mean_us(after.leader_entry_ns, before.leader_entry_ns, after.leader_entries, before.leader_entries),
           mean_us(after.leader_work_ns, before.leader_work_ns, after.leader_entries, before.leader_entries));
    printf("# %s: per commit %.2f flushes' ends that left their commits to come back by themselves\n", name,
           per_commit(after.flushes_past_ends, before.flushes_past_ends));
}

// The waits of one workload's commits from the counts before it: syncs
// (every flush of a database file and every write through its
// write-through descriptor, each a wait for the disk) as a figure, latch
// waits as a comment.
struct WaitCounts {
    uint64_t syncs = DBIO_sync_count();
    uint64_t latch_waits = PCACHE_latch_wait_count();
};

void print_waits(const std::string& name, const WaitCounts& before, long commits) {
    const WaitCounts after;
    const auto per_commit = [commits](uint64_t a, uint64_t b) {
        return static_cast<double>(a - b) / static_cast<double>(commits);
    };
    printf("%s_syncs %.3f syncs/commit\n", name.c_str(), per_commit(after.syncs, before.syncs));
    printf("# %s: %.2f latch waits per commit\n", name.c_str(), per_commit(after.latch_waits, before.latch_waits));
}

// One row stored in its own transaction and committed (inside the engine).
void store_and_commit(EngineContext* context, RelationBlock* relation, RecordBuffer* record, long id) {
    bench::fill_anchor_row(record->data(), id);
    TransactionRecord* transaction = TRN_start(context, 0, nullptr);
    RecordAccess access;
    access.relation = relation;
    access.record = record;
    REC_store(context, &access, transaction);
    TRN_commit(context, transaction, false);
}

// insert_commit: one-row transactions with durable commits, one client.
void single_commits(const Options& options) {
    AnchorDatabase database;
    ClientRun run(
        database, 1, [](Client&, int) {},
        [&](Client& c, int) {
            for (long id = 1; id <= options.single_commits; ++id) {
                EngineEntryGuard entry;
                store_and_commit(c.context(), database.relation(), c.record(), id);
            }
        });
    const uint64_t flushes = PCACHE_flush_count_for_tests();
    const PcacheFlushFigures figures = PCACHE_flush_figures();
    const WaitCounts waits;
    const double seconds = run.run();
    printf("insert_commit %.0f rows/s\n", static_cast<double>(options.single_commits) / seconds);
    print_waits("insert_commit", waits, options.single_commits);
    printf("# insert_commit: %.2f flushes per commit\n",
           static_cast<double>(PCACHE_flush_count_for_tests() - flushes) / static_cast<double>(options.single_commits));
    print_flush_figures("insert_commit", figures, options.single_commits, seconds);
}

// insert_commit_c8: the same from `clients` clients at once, each its own
// range of keys.
void concurrent_commits(const Options& options) {
    AnchorDatabase database;
    const long each = options.single_commits / options.clients;
    ClientRun run(
        database, options.clients, [](Client&, int) {},
        [&](Client& c, int index) {
            for (long i = 1; i <= each; ++i) {
                EngineEntryGuard entry;
                store_and_commit(c.context(), database.relation(), c.record(), index * 100000000L + i);
            }
        });
    const uint64_t flushes = PCACHE_flush_count_for_tests();
    const PcacheFlushFigures figures = PCACHE_flush_figures();
    const WaitCounts waits;
    const double seconds = run.run();
    const std::string name = "insert_commit_c" + std::to_string(options.clients);
    printf("%s %.0f rows/s\n", name.c_str(), static_cast<double>(each * options.clients) / seconds);
    print_waits(name, waits, each * options.clients);
    printf("# %s: %.2f flushes per commit\n", name.c_str(),
           static_cast<double>(PCACHE_flush_count_for_tests() - flushes) / static_cast<double>(each * options.clients));
    print_flush_figures(name.c_str(), figures, each * options.clients, seconds);
}

// The bulk suite on one database: the load, the reads and the scan.
class BulkSuite {
public:
    explicit BulkSuite(const Options& options) : options_(options), numbers_(static_cast<size_t>(options.rows) + 1) {}

    void run() {
        load();
        struct stat info {};
        if (::stat(database_.file().c_str(), &info) == 0)
            printf("file_size_mb %.1f MB\n", static_cast<double>(info.st_size) / (1024.0 * 1024.0));
        scan();  // warm-up: every page of the relation in the cache
        point_reads(1, "point_select_c1");
        printf("full_scan %.1f ms\n", scan() * 1e3);
        for (int i = 0; i < options_.extra_scans; ++i)
            printf("# full_scan %.1f ms\n", scan() * 1e3);
        point_reads(options_.clients, "point_select_c" + std::to_string(options_.clients));
        for (int i = 0; i < options_.extra_read_pairs; ++i) {
            const double one = point_reads(1, "# point_select_c1");
            const double many = point_reads(options_.clients, "# point_select_c" + std::to_string(options_.clients));
            printf("# point_select_c%d/c1 %.2f\n", options_.clients, many / one);
        }
        if (options_.hogs >= 0)
            hog_reads();
    }

private:
    // bulk_insert: every row in one transaction, its durable commit included.
    void load() {
        EngineContext* context = database_.base().context();
        RecordAccess holder;
        holder.relation = database_.relation();
        RecordBuffer* record = REC_make_record_buffer(context, &holder, database_.relation()->current_format,
                                                      database_.base().db()->permanent_pool);
        try {
            const double start = bench::now();
            TransactionRecord* transaction = TRN_start(context, 0, nullptr);
            for (long id = 1; id <= options_.rows; ++id) {
                bench::fill_anchor_row(record->data(), id);
                RecordAccess access;
                access.relation = database_.relation();
                access.record = record;
                REC_store(context, &access, transaction);
                numbers_[static_cast<size_t>(id)] = access.number;
            }
            const double stored = bench::now();
            TRN_commit(context, transaction, false);
            const double end = bench::now();
            printf("bulk_insert %.3f s\n", end - start);
            printf("# bulk_insert: stores %.3f s, commit %.3f s\n", stored - start, end - stored);
        } catch (const status_exception&) {
            bench::fail("the bulk load", database_.base().status());
        }
        BlockPool::release(record);
    }

    // full_scan: sum(a) and count over every row in one snapshot, inside
    // the engine.  -> seconds.
    double scan() {
        EngineContext* context = database_.base().context();
        DatabaseRecord* db = database_.base().db();
        RecordAccess access;
        access.relation = database_.relation();
        access.record = REC_make_record_buffer(context, &access, database_.relation()->current_format,
                                               db->permanent_pool);
        int64_t sum = 0;
        long count = 0;
        double seconds = 0;
        try {
            TransactionRecord* reader = TRN_start(context, 0, nullptr);
            const double start = bench::now();
            while (REC_next(context, &access, 0, reader, db->permanent_pool, 0)) {
                sum += field(access.record, kValueOffset);
                ++count;
            }
            seconds = bench::now() - start;
            TRN_commit(context, reader, false);
        } catch (const status_exception&) {
            bench::fail("the scan", database_.base().status());
        }
        BlockPool::release(access.record);
        if (count != options_.rows || sum <= 0) {
            fprintf(stderr, "storage_anchor: the scan counted %ld rows, want %ld\n", count, options_.rows);
            exit(1);
        }
        return seconds;
    }

    // Point reads by key from `clients` clients, each with its own snapshot
    // and its own random keys, entering the engine for every read.
    // -> reads per second.
    double point_reads(int clients, const std::string& name) {
        std::vector<TransactionRecord*> readers(static_cast<size_t>(clients));
        std::atomic<long> errors{0};
        const SchedulerCounts before = SCH_counts();
        ClientRun run(
            database_, clients,
            [&](Client& c, int index) { readers[static_cast<size_t>(index)] = TRN_start(c.context(), 0, nullptr); },
            [&](Client& c, int index) {
                uint64_t state = 88172645463325252ULL + static_cast<uint64_t>(index) * 7919;
                RecordAccess access;
                access.relation = database_.relation();
                access.record = c.record();
                BlockPool* pool = database_.base().db()->permanent_pool;
                TransactionRecord* reader = readers[static_cast<size_t>(index)];
                long wrong = 0;
                for (long q = 0; q < options_.point_reads; ++q) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    const long id = 1 + static_cast<long>(state % static_cast<uint64_t>(options_.rows));
                    access.number = numbers_[static_cast<size_t>(id)];
                    EngineEntryGuard entry;
                    if (!REC_get(c.context(), &access, 0, reader, pool) ||
                        field(access.record, kIdOffset) != id || field(access.record, kValueOffset) != bench::anchor_value(id))
                        ++wrong;
                }
                errors.fetch_add(wrong);
            });
        const double seconds = run.run();
        if (errors.load() != 0) {
            fprintf(stderr, "storage_anchor: %ld point reads found the wrong row\n", errors.load());
            exit(1);
        }
        const double reads = static_cast<double>(options_.point_reads) * clients;
        printf("%s %.0f ops/s\n", name.c_str(), reads / seconds);
        print_hand_overs(name, before, SCH_counts());
        if (clients == 1)
            printf("%s_lat %.3f us\n", name.c_str(), seconds * 1e6 / reads);
        return reads / seconds;
    }

    // What the engine's hand-over did during a run: how many hand-overs
    // found their thread asleep, and how long the woken took to run.
    static void print_hand_overs(const std::string& name, const SchedulerCounts& before,
                                 const SchedulerCounts& after) {
        const uint64_t hand_overs = after.hand_overs - before.hand_overs;
        const uint64_t wakes = after.wakes - before.wakes;
        printf("# %s: hand-overs %llu, to a sleeping thread %llu, sleeps %llu, wakes %llu (mean %.1f us),"
               " lost processor %llu\n",
               name.c_str() + (name[0] == '#' ? 2 : 0), static_cast<unsigned long long>(hand_overs),
               static_cast<unsigned long long>(after.hand_overs_to_sleeping - before.hand_overs_to_sleeping),
               static_cast<unsigned long long>(after.sleeps - before.sleeps), static_cast<unsigned long long>(wakes),
               wakes ? static_cast<double>(after.wake_latency_ns - before.wake_latency_ns) / 1e3 / static_cast<double>(wakes)
                     : 0.0,
               static_cast<unsigned long long>(after.lost_processor - before.lost_processor));
    }

    // The point reads again while hog threads keep every processor busy.
    void hog_reads() {
        const unsigned count = options_.hogs > 0 ? static_cast<unsigned>(options_.hogs)
                                                 : std::max(1u, std::thread::hardware_concurrency());
        std::atomic<bool> stop{false};
        std::vector<std::thread> hogs;
        for (unsigned i = 0; i < count; ++i) {
            hogs.emplace_back([&stop] {
                uint64_t spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin * 6364136223846793005ULL + 1;
                asm volatile("" : : "r"(spin));
            });
        }
        const double one = point_reads(1, "point_select_c1_hog");
        const double many = point_reads(options_.clients, "point_select_c" + std::to_string(options_.clients) + "_hog");
        stop.store(true);
        for (std::thread& hog : hogs)
            hog.join();
        printf("# point_select_c%d_hog/c1_hog %.2f (%u hog threads)\n", options_.clients, many / one, count);
    }

    Options options_;
    AnchorDatabase database_;
    std::vector<int32_t> numbers_;  // record number by key
};

int usage(const char* program) {
    fprintf(stderr,
            "usage: %s [-r reps] [-n single_commits] [-b bulk_rows] [-q point_reads] [-c clients]"
            " [-s extra_scans] [-p extra_read_pairs] [-w commit,commit_c,bulk] [-g hogs]\n",
            program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int opt;
    while ((opt = getopt(argc, argv, "r:n:b:q:c:s:p:w:g:")) != -1) {
        switch (opt) {
        case 'r': options.reps = atoi(optarg); break;
        case 'n': options.single_commits = atol(optarg); break;
        case 'b': options.rows = atol(optarg); break;
        case 'q': options.point_reads = atol(optarg); break;
        case 'c': options.clients = atoi(optarg); break;
        case 's': options.extra_scans = atoi(optarg); break;
        case 'p': options.extra_read_pairs = atoi(optarg); break;
        case 'g': options.hogs = atoi(optarg); break;
        case 'w':
            if (!choose_workloads(optarg, &options))
                return usage(argv[0]);
            break;
        default: return usage(argv[0]);
        }
    }
    if (optind != argc || options.reps < 1 || options.single_commits < 1 || options.rows < 1 ||
        options.rows > 100000000L || options.point_reads < 1 || options.clients < 1 || options.clients > 64 ||
        options.extra_scans < 0 || options.extra_read_pairs < 0 || options.hogs < -1)
        return usage(argv[0]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("# system Kolvane storage layer\n");
    printf("# pages=%u forced_writes=on buffers=%u single_commits=%ld bulk_rows=%ld point_reads=%ld clients=%d\n",
           kPageSize, kBuffers, options.single_commits, options.rows, options.point_reads, options.clients);
    for (int rep = 0; rep < options.reps; ++rep) {
        if (options.commits)
            single_commits(options);
        if (options.concurrent)
            concurrent_commits(options);
        if (options.bulk)
            BulkSuite(options).run();
    }
    return 0;
}
