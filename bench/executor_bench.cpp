// executor_bench.cpp: the executor on the anchor workloads that the peer
// systems are measured on: 1,000,000 rows stored through a request (one
// message per row, one transaction, its durable commit included) and a warm
// scan of them through a FOR with a boolean, printed as "name value unit"
// lines.
//
// Usage: executor_bench [-r reps] [-b rows] [-s percent] [-n scans]
//
// Rows are (ID INTEGER, A INTEGER, B VARCHAR(24)), as the anchors' rows:
//   ID  1..rows;  A  (ID * 2654435761) % 1000000;  B  ID as 24 digits
// The store request loops: it receives a message {flag, ID, A, B} and
// stores a row from it while the flag is 0.  The scan request runs a FOR
// over the relation with the boolean A < percent * 10000 and sends each
// row's ID and A; the caller receives them until the end message.
// Figures:
//   bulk_insert    seconds for every row's message and the commit
//   full_scan      milliseconds for a warm scan whose boolean keeps no row
//                  (every record read and tested, nothing sent)
//   scan_boolean   milliseconds for a warm scan that sends the rows the
//                  boolean keeps (-s percent, default 10), received
// With -n scans each scan figure is the median of that many scans of the
// same rows (default 1), on both sides.
// 4 KB pages, forced writes on, a page cache that holds the relation.
// Every repetition makes a fresh database, removed at the end.  When the
// build found SQLite, each repetition runs the same rows and queries there
// too (prepared statements, a file database beside ours, synchronous=FULL,
// a cache that holds the table), printed with the prefix sqlite_.  A failure
// prints its status code and ends the run with exit code 1.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/anchor_rows.h"
#include "bench/bench_report.h"
#include "bench/bench_database.h"
#include "common/errors/exceptions.h"
#include "engine/data/values/conversions.h"
#include "engine/requests/blr/blr_nodes.h"
#include "engine/requests/compiler/existence_locks.h"
#include "engine/requests/compiler/request_build.h"
#include "engine/requests/executor/executor.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/metadata/system_relations.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/transactions/transaction.h"

#ifdef KO_BENCH_SQLITE
#include "bench/sqlite_peer.h"
#endif

using namespace Kolvane;

namespace {

constexpr uint16_t kRelation = 130;
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kBuffers = 32768;  // 128 MB: the relation stays in the cache
constexpr uint16_t kTextLength = 24;

struct Options {
    int reps = 1;
    long rows = 1000000;
    int percent = 10;
    int scans = 1;
};

// The median of scans runs of one scan -> its seconds.
template <typename Scan>
double median_of(int scans, Scan&& scan) {
    std::vector<double> seconds;
    for (int i = 0; i < scans; ++i)
        seconds.push_back(scan());
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

using Bytes = std::vector<uint8_t>;
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes name(std::string_view text) {
    Bytes b{static_cast<uint8_t>(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
Bytes parameter(uint8_t message, uint8_t field) { return {blr_parameter, message, field, 0}; }
Bytes field(uint8_t context, std::string_view field_name) { return Bytes{blr_field, context} + name(field_name); }
Bytes int_literal(int32_t value) {
    Bytes b{blr_literal, blr_long, 0};
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
    return b;
}
Bytes short_literal(int16_t value) {
    return {blr_literal, blr_short, 0, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
}
Bytes assign(const Bytes& from, const Bytes& to) { return Bytes{blr_assignment} + from + to; }

// Message 0 {flag, ID, A, B}; while the flag is 0 a row is stored from it.
Bytes store_request() {
    Bytes b{blr_version5, blr_begin, blr_message, 0, 4, 0, blr_short, 0, blr_long, 0, blr_long, 0, blr_varying,
            kTextLength, 0};
    b = b + Bytes{blr_label, 1, blr_loop, blr_receive, 0, blr_if, blr_eql} + parameter(0, 0) + short_literal(0);
    b = b + Bytes{blr_store, blr_relation} + name("T") + Bytes{0, blr_begin};
    b = b + assign(parameter(0, 1), field(0, "ID")) + assign(parameter(0, 2), field(0, "A")) +
        assign(parameter(0, 3), field(0, "B"));
    b = b + Bytes{blr_end, blr_leave, 1};
    return b + Bytes{blr_end, blr_eoc};
}

// Message 1 {flag, ID, A}: one per row with A below limit, then the end.
Bytes scan_request(int32_t limit) {
    Bytes b{blr_version5, blr_begin, blr_message, 1, 3, 0, blr_short, 0, blr_long, 0, blr_long, 0};
    b = b + Bytes{blr_for, blr_rse, 1, blr_relation} + name("T") + Bytes{0, blr_boolean, blr_lss} + field(0, "A") +
        int_literal(limit) + Bytes{blr_end};
    b = b + Bytes{blr_send, 1, blr_begin} + assign(short_literal(1), parameter(1, 0)) +
        assign(field(0, "ID"), parameter(1, 1)) + assign(field(0, "A"), parameter(1, 2)) + Bytes{blr_end};
    b = b + Bytes{blr_send, 1} + assign(short_literal(0), parameter(1, 0));
    return b + Bytes{blr_end, blr_eoc};
}

// The catalogue of one relation T (ID, A, B).
class BenchCatalogue : public CatalogueReader {
public:
    bool relation_id_by_name(EngineContext*, std::string_view relation, uint16_t* id) const override {
        if (relation != "T")
            return false;
        *id = kRelation;
        return true;
    }
    bool relation_name_by_id(EngineContext*, uint16_t id, std::string* relation) const override {
        if (id != kRelation)
            return false;
        *relation = "T";
        return true;
    }
    void load_relation(EngineContext* context, RelationBlock* relation) const override {
        static constexpr const char* kNames[] = {"ID", "A", "B"};
        for (uint16_t id = 0; id < 3; ++id)
            META_make_field(context, relation, id, kNames[id]);
    }
};

// The message format of a compiled request's message number.
const RecordFormat* message_format(TreeNode* node, intptr_t number, uint32_t* offset) {
    if (!node)
        return nullptr;
    if (node->kind == node_message && node->number(0) == number) {
        *offset = node->impure_offset;
        return static_cast<const RecordFormat*>(node->object(1));
    }
    if (node->kind == node_message)
        return nullptr;
    for (int i = 0; i < node->count; ++i)
        if (const RecordFormat* found = message_format(node->node(i), number, offset))
            return found;
    return nullptr;
}

uint32_t field_offset(const RecordFormat* format, int field_id) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(format->fields[field_id].address));
}

class ExecutorSuite {
public:
    explicit ExecutorSuite(const Options& options)
        : options_(options), database_({.page_size = kPageSize, .forced_writes = true, .buffers = kBuffers}) {
        EngineContext* context = database_.context();
        DatabaseRecord* db = database_.db();
        try {
            db->ods_major = 0;
            SYSMETA_build_system_relations(context);
            db->ods_major = 10;
            SYSMETA_fit_to_ods(context);
            META_install_catalogue_reader(&catalogue_);
            fields_[0] = at(CONV_describe(DT_INTEGER, 4, nullptr), 4);
            fields_[1] = at(CONV_describe(DT_INTEGER, 4, nullptr), 8);
            fields_[2] = at(CONV_describe_text(DT_VARCHAR, CS_ASCII, kTextLength + 2, nullptr), 12);
            format_ = RecordFormat{40, 3, 1, fields_};
            formats_[1] = &format_;
            relation_ = META_relation_block(context, kRelation);
            relation_->formats = formats_;
            relation_->format_count = 2;
            relation_->current_format_number = 1;
            relation_->current_format = &format_;
            DPG_create_relation_pages(context, relation_);
        } catch (const status_exception&) {
            bench::fail("the set-up", database_.status());
        }
    }
    ~ExecutorSuite() {
        EngineContext* context = database_.context();
        context->request = nullptr;
        try {
            for (KEX_REQ* request : requests_)
                CMP_free_request(context, request);
            CMP_release_database_locks(context);
        } catch (const status_exception&) {
            fprintf(stderr, "executor_bench: the clean-up failed with status %ld\n",
                    static_cast<long>(database_.status()[1]));
        }
        META_install_catalogue_reader(nullptr);
    }
    ExecutorSuite(const ExecutorSuite&) = delete;
    ExecutorSuite& operator=(const ExecutorSuite&) = delete;

    void run() {
        load();
        scan(-1, "warm-up");  // every page of the relation in the cache
        printf("full_scan %.1f ms\n", median_of(options_.scans, [&] { return scan(0, "full scan"); }) * 1e3);
        printf("scan_boolean %.1f ms\n",
               median_of(options_.scans, [&] { return scan(options_.percent * 10000, "boolean scan"); }) * 1e3);
    }

private:
    static ValueDescriptor at(ValueDescriptor d, uintptr_t offset) {
        d.address = reinterpret_cast<uint8_t*>(offset);
        return d;
    }

    KEX_REQ* compile(const Bytes& blr) {
        EngineContext* context = database_.context();
        KEX_REQ* request = CMP_compile2(context, blr.data(), blr.size(), true);
        requests_.push_back(request);
        request->attachment = context->attachment;
        return request;
    }

    // bulk_insert: every row's message in one transaction, the durable
    // commit included.
    void load() {
        EngineContext* context = database_.context();
        try {
            KEX_REQ* request = compile(store_request());
            uint32_t impure = 0;
            const RecordFormat* format = message_format(request->top_node, 0, &impure);
            if (!format)
                bench::fail("finding the message", nullptr);
            std::vector<uint8_t> message(format->length, 0);
            const double start = bench::now();
            TransactionRecord* transaction = TRN_start(context, 0, nullptr);
            EXE_start(context, request, transaction);
            char text[kTextLength + 1];
            for (long id = 1; id <= options_.rows; ++id) {
                const int32_t key = static_cast<int32_t>(id);
                const int32_t value = bench::anchor_value(id);
                const uint16_t length = kTextLength;
                snprintf(text, sizeof text, "%024ld", id);
                std::memcpy(message.data() + field_offset(format, 1), &key, 4);
                std::memcpy(message.data() + field_offset(format, 2), &value, 4);
                std::memcpy(message.data() + field_offset(format, 3), &length, 2);
                std::memcpy(message.data() + field_offset(format, 3) + 2, text, kTextLength);
                EXE_send(context, request, 0, format->length, message.data());
            }
            const int16_t end = 1;
            std::memcpy(message.data() + field_offset(format, 0), &end, 2);
            EXE_send(context, request, 0, format->length, message.data());
            const double stored = bench::now();
            TRN_commit(context, transaction, false);
            const double finished = bench::now();
            printf("bulk_insert %.3f s\n", finished - start);
            printf("# bulk_insert: messages %.3f s, commit %.3f s\n", stored - start, finished - stored);
        } catch (const status_exception&) {
            bench::fail("the bulk load", database_.status());
        }
    }

    // A scan sending the rows with A below limit; -> seconds.
    double scan(int32_t limit, const char* what) {
        EngineContext* context = database_.context();
        double seconds = 0;
        long rows = 0;
        try {
            KEX_REQ* request = compile(scan_request(limit));
            uint32_t impure = 0;
            const RecordFormat* format = message_format(request->top_node, 1, &impure);
            if (!format)
                bench::fail("finding the message", nullptr);
            std::vector<uint8_t> message(format->length, 0);
            TransactionRecord* reader = TRN_start(context, 0, nullptr);
            const double start = bench::now();
            EXE_start(context, request, reader);
            for (;;) {
                EXE_receive(context, request, 1, format->length, message.data());
                int16_t flag = 0;
                std::memcpy(&flag, message.data() + field_offset(format, 0), 2);
                if (!flag)
                    break;
                ++rows;
            }
            seconds = bench::now() - start;
            TRN_commit(context, reader, false);
        } catch (const status_exception&) {
            bench::fail(what, database_.status());
        }
        long expected = 0;
        for (long id = 1; limit > 0 && id <= options_.rows; ++id)
            expected += bench::anchor_value(id) < limit ? 1 : 0;
        if (rows != expected) {
            fprintf(stderr, "executor_bench: the %s sent %ld rows, want %ld\n", what, rows, expected);
            exit(1);
        }
        return seconds;
    }

public:
    const std::string& directory() const { return database_.directory(); }

private:
    Options options_;
    bench::BenchDatabase database_;
    BenchCatalogue catalogue_;
    ValueDescriptor fields_[3];
    RecordFormat format_;
    RecordFormat* formats_[2] = {};
    RelationBlock* relation_ = nullptr;
    std::vector<KEX_REQ*> requests_;
};

#ifdef KO_BENCH_SQLITE
using bench::sqlite_check;
using bench::sqlite_exec;

// The rows whose A is below limit, as the scan request sends them -> seconds.
double sqlite_scan(sqlite3* db, int32_t limit, long expected) {
    sqlite3_stmt* scan = nullptr;
    sqlite_check(db, sqlite3_prepare_v2(db, "SELECT id, a FROM t WHERE a < ?", -1, &scan, nullptr), "prepare");
    sqlite3_bind_int(scan, 1, limit);
    long rows = 0;
    const double start = bench::now();
    while (sqlite3_step(scan) == SQLITE_ROW)
        rows += sqlite3_column_int(scan, 0) > 0 ? 1 : 0;
    const double seconds = bench::now() - start;
    sqlite3_finalize(scan);
    if (rows != expected) {
        fprintf(stderr, "executor_bench: sqlite's scan gave %ld rows, want %ld\n", rows, expected);
        exit(1);
    }
    return seconds;
}

// The same rows stored in one durable transaction and the same scans.
void sqlite_run(const Options& options, const std::string& directory) {
    const std::string path = directory + "sqlite_bench.db";
    sqlite3* db = nullptr;
    sqlite_check(db, sqlite3_open(path.c_str(), &db), "open");
    sqlite_exec(db, "PRAGMA synchronous=FULL");
    sqlite_exec(db, "PRAGMA cache_size=-262144");
    sqlite_exec(db, "CREATE TABLE t(id INTEGER, a INTEGER, b VARCHAR(24))");
    sqlite3_stmt* insert = nullptr;
    sqlite_check(db, sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert, nullptr), "prepare");
    const double start = bench::now();
    sqlite_exec(db, "BEGIN");
    char text[kTextLength + 1];
    for (long id = 1; id <= options.rows; ++id) {
        snprintf(text, sizeof text, "%024ld", id);
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_int(insert, 2, bench::anchor_value(id));
        sqlite3_bind_text(insert, 3, text, kTextLength, SQLITE_TRANSIENT);
        sqlite_check(db, sqlite3_step(insert), "insert");
        sqlite3_reset(insert);
    }
    sqlite_exec(db, "COMMIT");
    printf("sqlite_bulk_insert %.3f s\n", bench::now() - start);
    sqlite3_finalize(insert);
    const int32_t limit = options.percent * 10000;
    long expected = 0;
    for (long id = 1; limit > 0 && id <= options.rows; ++id)
        expected += bench::anchor_value(id) < limit ? 1 : 0;
    sqlite_scan(db, -1, 0);  // warm-up
    printf("sqlite_full_scan %.1f ms\n", median_of(options.scans, [&] { return sqlite_scan(db, 0, 0); }) * 1e3);
    printf("sqlite_scan_boolean %.1f ms\n",
           median_of(options.scans, [&] { return sqlite_scan(db, limit, expected); }) * 1e3);
    sqlite3_close(db);
    unlink(path.c_str());
}
#endif

int usage(const char* program) {
    fprintf(stderr, "usage: %s [-r reps] [-b rows] [-s percent] [-n scans]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int opt;
    while ((opt = getopt(argc, argv, "r:b:s:n:")) != -1) {
        switch (opt) {
        case 'r': options.reps = atoi(optarg); break;
        case 'b': options.rows = atol(optarg); break;
        case 's': options.percent = atoi(optarg); break;
        case 'n': options.scans = atoi(optarg); break;
        default: return usage(argv[0]);
        }
    }
    if (optind != argc || options.reps < 1 || options.rows < 1 || options.rows > 100000000L || options.percent < 0 ||
        options.percent > 100 || options.scans < 1 || options.scans > 1000)
        return usage(argv[0]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("# system Kolvane executor\n");
    printf("# pages=%u forced_writes=on buffers=%u bulk_rows=%ld boolean_percent=%d\n", kPageSize, kBuffers,
           options.rows, options.percent);
    for (int rep = 0; rep < options.reps; ++rep) {
        ExecutorSuite suite(options);
        suite.run();
#ifdef KO_BENCH_SQLITE
        sqlite_run(options, suite.directory());
#endif
    }
    return 0;
}
