// storage_crash_test.cpp: a child process runs concurrent transactions that
// store, modify and erase records, commit, roll back and undo failed
// statements, and is killed part-way (SIGKILL at a random moment, or at the
// k-th page write); the file it leaves, reopened, must hold exactly what the
// transactions whose commit returned left, and no transaction still active.
// About one record in six is long (fragments on further pages on 1 KB
// pages), and changes switch records between short and long.  Every record
// stored also goes into an index on its key (entries are never removed, as
// garbage collection would later); the reopened file's tree must pass the
// tree check and list every record the committed transactions left.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/data_page_format.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/records/data_page.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/space/page_space.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/index/btree_check.h"
#include "engine/storage/index/btree_insert.h"
#include "engine/storage/validation/validation.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"
#include "tests/engine/storage/changes/record_change_fixture.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"
#include "tests/engine/storage/index/btree_fixture.h"
#include "tests/engine/storage/pages/fault_file_io.h"
#include "tests/support/child_process.h"

using namespace Kolvane;

namespace {

// ---- the records ----

// A record: its key, its value and filler bytes that follow from both, so
// that a version read back whole tells whether any byte of it went wrong.
// A short record fills 120 bytes of the format, zeros after; a long one
// (value % 6 == 0) fills 1500 to 2999 bytes with filler that hardly
// compresses, so that its stored image is longer than a 1 KB page.
constexpr uint16_t kRelationId = 128;
constexpr uint16_t kShortLength = 120;
constexpr uint16_t kRecordLength = 3000;
constexpr int32_t kKeys = 240;

uint16_t filled_length(int32_t key, int32_t value) {
    if (value % 6 != 0)
        return kShortLength;
    return static_cast<uint16_t>(1500 + static_cast<uint32_t>(key * 7919 + value) % 1500);
}

void fill_record(uint8_t* data, int32_t key, int32_t value) {
    std::memset(data, 0, kRecordLength);
    std::memcpy(data, &key, 4);
    std::memcpy(data + 4, &value, 4);
    const uint16_t length = filled_length(key, value);
    if (length == kShortLength) {
        for (uint16_t i = 8; i < length; ++i)
            data[i] = static_cast<uint8_t>(i % 5 == 0 ? value + i : key + i / 9);
        return;
    }
    uint32_t mix = static_cast<uint32_t>(key) * 2654435761u ^ static_cast<uint32_t>(value) * 40503u;
    for (uint16_t i = 8; i < length; ++i) {
        mix ^= mix << 13;
        mix ^= mix >> 17;
        mix ^= mix << 5;
        data[i] = static_cast<uint8_t>(mix >> 11);
    }
}

// The index key of a record's key: long (a few to a 1 KB page, so that the
// tree grows levels) and of varying length, so that pages split at
// different places.
std::string index_key_of(int32_t key) {
    char head[16];
    std::snprintf(head, sizeof head, "key%06d", static_cast<int>(key));
    return head + std::string(static_cast<size_t>(8 + key * 37 % 90), static_cast<char>('a' + key % 26));
}

// The page size of the child's database: KO_STORAGE_CRASH_PAGE_SIZE
// (1024 unless set; 4096 puts most long records on one page).
uint32_t crash_page_size() {
    const char* text = std::getenv("KO_STORAGE_CRASH_PAGE_SIZE");
    return text ? static_cast<uint32_t>(std::atoi(text)) : 1024;
}

// The key and value of a record image; nullopt when its filler does not
// match them.
std::optional<std::pair<int32_t, int32_t>> parse_record(const uint8_t* data) {
    int32_t key = 0, value = 0;
    std::memcpy(&key, data, 4);
    std::memcpy(&value, data + 4, 4);
    uint8_t expected[kRecordLength];
    fill_record(expected, key, value);
    if (std::memcmp(expected, data, kRecordLength) != 0)
        return std::nullopt;
    return std::make_pair(key, value);
}

// The test relation on a database whose page lists are known (or found
// again from RDB$PAGES).
struct TestRelation {
    RelationBlock* relation = nullptr;
    RecordFormat format;
    RecordFormat* formats[2] = {};

    void open(EngineContext* context, bool create) {
        relation = DPG_relation(context, kRelationId);
        if (create)
            DPG_create_relation_pages(context, relation);
        format.length = kRecordLength;
        format.version = 1;
        formats[1] = &format;
        relation->formats = formats;
        relation->format_count = 2;
        relation->current_format = &format;
        relation->current_format_number = 1;
    }
};

// A record buffer released with the object.
class Buffer {
public:
    Buffer(EngineContext* context, TestRelation& test) {
        RecordAccess holder;
        holder.relation = test.relation;
        record = REC_make_record_buffer(context, &holder, &test.format, context->database->permanent_pool);
    }
    ~Buffer() { BlockPool::release(record); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    RecordBuffer* record;
};

// The status vector as text: codes, numbers and the texts of strings.
std::string describe(const QEL_STATUS* status) {
    std::string text;
    for (size_t i = 0; i + 1 < QEL_STATUS_LENGTH && status[i] != STATUS_ARG_END; i += 2) {
        const QEL_STATUS kind = status[i];
        const QEL_STATUS word = status[i + 1];
        if (kind == STATUS_ARG_STRING) {
            text += std::string(" \"") + reinterpret_cast<const char*>(word) + "\"";
        } else if (kind == STATUS_ARG_COUNTED && i + 2 < QEL_STATUS_LENGTH) {
            text += " \"" + std::string(reinterpret_cast<const char*>(status[i + 2]), static_cast<size_t>(word)) + "\"";
            ++i;
        } else {
            text += " " + std::to_string(kind) + ":" + std::to_string(word);
        }
    }
    return text;
}

// ---- the child: the workload ----

const std::vector<uint8_t> kTpb{qel_tpb_version3, qel_tpb_concurrency, qel_tpb_nowait};

// Ends the child at the k-th page write (0: never).
std::atomic<int> write_limit{0};
std::atomic<int> writes_seen{0};

bool die_at_write(DatabaseRecord*, uint32_t) {
    if (write_limit.load() && ++writes_seen >= write_limit.load())
        _exit(0);
    return true;
}

// The report: one line per step, appended with one write() so that it is
// in the file (whole) before the step it announces begins.
int report_fd = -1;

void report(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(report_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(4);
}

[[noreturn]] void child_fails(const std::string& why) {
    report("ERR " + why);
    _exit(3);
}

// What the child knows of the records, to choose changes that never meet
// another transaction's change (a conflict would be the test's own fault,
// so every one is an error).  The engine scheduler lets one thread run test
// code at a time; the mutex only makes that explicit.
struct Entry {
    bool present = false;  // false: t sees no record of the key
    int32_t number = 0;    // record number
    int32_t value = 0;
    int64_t clock = 0;   // commit clock of the change that left it
};

struct OpenTransaction {
    TransactionRecord* transaction = nullptr;
    int32_t number = 0;
    int64_t start_clock = 0;
    std::map<int32_t, std::optional<Entry>> own;  // its changes; nullopt: erased
    int changes = 0;
};

struct Model {
    std::mutex lock;
    std::map<int32_t, Entry> committed;
    std::map<int32_t, int32_t> owner;  // key -> the open transaction that changed it
    int64_t clock = 0;
};

Model model;

// What t sees of key: nullopt when it may not touch the key (another
// transaction's change it cannot see or must not meet); else the entry
// (not present when the key has no record t sees).
std::optional<Entry> view_of(const OpenTransaction& t, int32_t key) {
    const auto owned = model.owner.find(key);
    if (owned != model.owner.end() && owned->second != t.number)
        return std::nullopt;
    const auto mine = t.own.find(key);
    if (mine != t.own.end())
        return mine->second ? *mine->second : Entry{};
    const auto found = model.committed.find(key);
    if (found == model.committed.end())
        return Entry{};
    if (found->second.clock > t.start_clock)
        return std::nullopt;
    return found->second;
}

class Worker {
public:
    Worker(EngineContext* context, TestRelation& test, uint32_t seed, size_t parallel)
        : context_(context), test_(test), random_(seed), parallel_(parallel) {
        index_.segment_count = 1;
        index_.segments[0] = {1, KT_BYTES};
    }

    // Runs transactions until `count` have ended, then ends the open ones.
    void run(int count) {
        int ended = 0;
        while (ended < count) {
            while (open_.size() < parallel_)
                start();
            const size_t pick = random_() % open_.size();
            const uint32_t roll = random_() % 100;
            if (roll < 12) {
                commit(pick);
                ++ended;
            } else if (roll < 16) {
                rollback(pick);
                ++ended;
            } else if (roll < 22) {
                failed_statement(open_[pick]);
            } else {
                statement(open_[pick]);
            }
            if (random_() % 4 == 0)
                SCH_yield_engine();
        }
        while (!open_.empty())
            commit(0);
    }

    // A first transaction that stores a set of records and commits.
    void populate(int records) {
        start();
        for (int key = 0; key < records; ++key)
            change(open_[0], 'S', key * 2);
        commit(0);
    }

private:
    void start() {
        OpenTransaction t;
        {
            // Read before the start: a commit that ends while the start
            // waits for a page may be outside its snapshot.
            std::lock_guard<std::mutex> guard(model.lock);
            t.start_clock = model.clock;
        }
        t.transaction = TRN_start(context_, static_cast<uint32_t>(kTpb.size()), kTpb.data());
        t.number = t.transaction->number;
        report("B " + std::to_string(t.number));
        open_.push_back(std::move(t));
    }

    void end(size_t pick) {
        std::lock_guard<std::mutex> guard(model.lock);
        for (const auto& [key, entry] : open_[pick].own)
            model.owner.erase(key);
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(pick));
    }

    void commit(size_t pick) {
        OpenTransaction& t = open_[pick];
        report("P " + std::to_string(t.number));
        TRN_commit(context_, t.transaction, false);
        report("C " + std::to_string(t.number));
        {
            std::lock_guard<std::mutex> guard(model.lock);
            const int64_t clock = ++model.clock;
            for (const auto& [key, entry] : t.own) {
                if (entry) {
                    Entry e = *entry;
                    e.clock = clock;
                    model.committed[key] = e;
                } else {
                    model.committed.erase(key);
                }
            }
        }
        end(pick);
    }

    void rollback(size_t pick) {
        OpenTransaction& t = open_[pick];
        report("X " + std::to_string(t.number));
        TRN_rollback(context_, t.transaction, false);
        report("R " + std::to_string(t.number));
        end(pick);
    }

    // One change in a statement of its own.
    void statement(OpenTransaction& t) {
        Kolvane::test::Statement statement(context_, t.transaction);
        random_change(t);
        statement.done();
    }

    // Two or three changes whose statement fails: undone, the transaction
    // goes on.
    void failed_statement(OpenTransaction& t) {
        const auto before = t.own;
        const int changes_before = t.changes;
        {
            Kolvane::test::Statement statement(context_, t.transaction);
            const int count = 2 + static_cast<int>(random_() % 2);
            for (int i = 0; i < count; ++i)
                random_change(t);
            statement.fail();
        }
        report("F " + std::to_string(t.number) + " " + std::to_string(t.changes - changes_before));
        std::lock_guard<std::mutex> guard(model.lock);
        t.own = before;  // the keys stay its own until it ends
    }

    void random_change(OpenTransaction& t) {
        const uint32_t roll = random_() % 10;
        const char kind = roll < 3 ? 'S' : (roll < 8 ? 'M' : 'E');
        for (int attempt = 0; attempt < 20; ++attempt)
            if (change(t, kind, static_cast<int32_t>(random_() % kKeys)))
                return;
    }

    // Makes the change of kind to key when t may: 'S' a key t sees no
    // record of, 'M' and 'E' one it sees.  -> whether it did.
    bool change(OpenTransaction& t, char kind, int32_t key) {
        Entry entry;
        {
            std::lock_guard<std::mutex> guard(model.lock);
            const std::optional<Entry> view = view_of(t, key);
            if (!view || (kind == 'S') == view->present)
                return false;
            entry = *view;
            model.owner[key] = t.number;
        }
        const int32_t value = static_cast<int32_t>(random_() % 100000);
        const std::string head = std::string(1, kind) + " " + std::to_string(t.number) + " " + std::to_string(key);
        if (kind == 'S') {
            report(head + " " + std::to_string(value));
            Buffer data(context_, test_);
            fill_record(data.record->data(), key, value);
            RecordAccess rpb;
            rpb.relation = test_.relation;
            rpb.record = data.record;
            REC_store(context_, &rpb, t.transaction);
            index_store(key, rpb.number);
            entry.present = true;
            entry.number = rpb.number;
            entry.value = value;
        } else {
            RecordAccess current;
            current.relation = test_.relation;
            current.number = entry.number;
            if (!REC_get(context_, &current, 0, t.transaction, context_->database->permanent_pool))
                child_fails("transaction " + std::to_string(t.number) + " does not see record " +
                            std::to_string(entry.number) + " of key " + std::to_string(key));
            const std::unique_ptr<RecordBuffer, void (*)(RecordBuffer*)> seen_data(
                current.record, [](RecordBuffer* record) { BlockPool::release(record); });
            const auto seen = parse_record(current.record->data());
            if (!seen || seen->first != key || seen->second != entry.value)
                child_fails("transaction " + std::to_string(t.number) + " reads key " + std::to_string(key) +
                            " wrong in record " + std::to_string(entry.number));
            if (kind == 'M') {
                report(head + " " + std::to_string(value));
                Buffer data(context_, test_);
                fill_record(data.record->data(), key, value);
                RecordAccess replacement;
                replacement.relation = test_.relation;
                replacement.record = data.record;
                REC_modify(context_, &current, &replacement, t.transaction);
                entry.value = value;
            } else {
                report(head);
                REC_erase(context_, &current, t.transaction);
            }
        }
        std::lock_guard<std::mutex> guard(model.lock);
        if (kind == 'E')
            t.own[key] = std::nullopt;
        else
            t.own[key] = entry;
        ++t.changes;
        return true;
    }

    // The index entry of a record stored.
    void index_store(int32_t key, int32_t number) {
        IndexKey index_key = Kolvane::test::key_of(index_key_of(key));
        IndexInsertion insertion;
        insertion.number = number;
        insertion.description = &index_;
        insertion.relation = test_.relation;
        insertion.key = &index_key;
        PageWindow root;
        PageGuard guard(context_, &root);
        if (!BTX_fetch_root(context_, &root, test_.relation))
            child_fails("the relation has no index root page");
        BTX_insert_key(context_, &root, &insertion);
    }

    EngineContext* context_;
    TestRelation& test_;
    std::mt19937 random_;
    size_t parallel_;
    std::vector<OpenTransaction> open_;
    IndexDescription index_;  // index 0 of the relation
};

// The second worker's thread: the second attachment, a context of its own.
struct SecondThread {
    Kolvane::test::TransactionHarness* h;
    TestRelation* test;
    uint32_t seed;
    int count;
    std::atomic<bool> done{false};

    static int run(void* argument) {
        auto* self = static_cast<SecondThread*>(argument);
        {
            Kolvane::test::WorkerContext worker(self->h->cache.harness, self->h->other());
            THR_push_context(&worker.context);
            SCH_acquire_engine();
            try {
                Worker(&worker.context, *self->test, self->seed, 2).run(self->count);
            } catch (const std::exception& e) {
                child_fails(std::string("second thread: ") + e.what() + describe(worker.status));
            }
            SCH_release_engine();
            THR_pop_context();
        }
        self->done.store(true);
        return 0;
    }
};

// At the end of a whole workload: a new transaction sees exactly what the
// child's model holds, before anything is closed.
void verify_live(EngineContext* context, TestRelation& test) {
    TransactionRecord* reader = TRN_start(context, 0, nullptr);
    RecordAccess rpb;
    rpb.relation = test.relation;
    std::map<int32_t, int32_t> found;
    while (REC_next(context, &rpb, 0, reader, context->database->permanent_pool, 0)) {
        const auto record = parse_record(rpb.record->data());
        if (!record)
            child_fails("live: record " + std::to_string(rpb.number) + " is damaged");
        found[record->first] = record->second;
    }
    BlockPool::release(rpb.record);
    TRN_commit(context, reader, false);
    std::lock_guard<std::mutex> guard(model.lock);
    for (const auto& [key, entry] : model.committed)
        if (!found.count(key) || found[key] != entry.value)
            child_fails("live: key " + std::to_string(key) + " reads wrong: " +
                        (found.count(key) ? std::to_string(found[key]) : std::string("missing")) + " not " +
                        std::to_string(entry.value) + " record " + std::to_string(entry.number));
    if (found.size() != model.committed.size())
        child_fails("live: " + std::to_string(found.size()) + " keys, expected " +
                    std::to_string(model.committed.size()));
}

// ---- the parent: reading the report ----

struct TransactionLog {
    // Changes in order: kind, key, value.
    struct Change {
        char kind;
        int32_t key;
        int32_t value;
    };
    std::vector<Change> changes;
    bool prepared = false;     // "P": its commit began
    bool committed = false;    // "C": its commit returned
    bool rolling_back = false; // "X": its rollback began
};

struct Report {
    std::string directory;       // the child's database directory
    std::string lock_directory;  // its lock table's directory
    std::map<int32_t, TransactionLog> transactions;
    std::vector<int32_t> order;  // the numbers in the order their commit began
    std::string error;           // what the child reported as its fault
    bool complete = false;       // "END": the workload finished
    int lost = -1;               // "LOST n": the power went, n page writes dropped
};

Report read_report(const std::string& path) {
    Report result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "D") {
            fields >> result.directory;
            continue;
        }
        if (word == "L") {
            fields >> result.lock_directory;
            continue;
        }
        if (word == "ERR") {
            result.error = line;
            continue;
        }
        if (word == "LOST") {
            fields >> result.lost;
            continue;
        }
        if (word == "END") {
            result.complete = true;
            continue;
        }
        int32_t number = 0, a = 0, b = 0;
        fields >> number >> a >> b;
        TransactionLog& t = result.transactions[number];
        if (word == "P") {
            t.prepared = true;
            result.order.push_back(number);
        } else if (word == "C") {
            t.committed = true;
        } else if (word == "X") {
            t.rolling_back = true;
        } else if (word == "S" || word == "M" || word == "E") {
            t.changes.push_back({word[0], a, b});
        } else if (word == "F") {
            t.changes.resize(t.changes.size() - static_cast<size_t>(a));
        }
    }
    return result;
}

// A TransactionHarness whose database file is replaced by a copy of the
// child's, opened as a first attachment after a crash finds it: a fresh
// cache, every page list forgotten, dead transactions cleaned up.
class ReopenedDatabase {
public:
    explicit ReopenedDatabase(uint32_t page_size) : h(page_size) {}
    void open(const std::string& file) {
        EngineContext* context = h.context();
        h.reopen([&] {
            std::filesystem::copy_file(file, h.cache.harness.database_path(),
                                       std::filesystem::copy_options::overwrite_existing);
        });
        test.open(context, false);
    }

    Kolvane::test::TransactionHarness h;
    TestRelation test;
};

// Checks the file the child left against its report; -> the faults found.
std::vector<std::string> check_database(const std::string& file, const Report& report) {
    std::vector<std::string> faults;
    ReopenedDatabase reopened(crash_page_size());
    if (reopened.h.cache.harness.error_of([&] { reopened.open(file); })) {
        faults.push_back("reopening the database fails:" + describe(reopened.h.status()));
        return faults;
    }
    EngineContext* context = reopened.h.context();

    // Every transaction numbered is ended; the report says how.
    const int32_t next = reopened.h.db()->next_transaction;
    std::set<int32_t> committed;
    for (int32_t number = 1; number <= next; ++number) {
        const TransactionState state = TRN_fetch_state(context, number);
        const auto logged = report.transactions.find(number);
        const TransactionLog* t = logged == report.transactions.end() ? nullptr : &logged->second;
        const std::string name = "transaction " + std::to_string(number) + " (state " + std::to_string(state) + ")";
        if (state == TS_COMMITTED)
            committed.insert(number);
        if (state == TS_ACTIVE) {
            faults.push_back(name + " is still active");
        } else if (state != TS_COMMITTED && state != TS_DEAD) {
            faults.push_back(name + " is neither committed nor dead");
        } else if (t && t->committed && state != TS_COMMITTED) {
            faults.push_back(name + ": its commit returned, it is not committed");
        } else if (t && !t->prepared && !t->rolling_back && state != TS_DEAD) {
            faults.push_back(name + ": it never began to commit or roll back, it is not dead");
        }
        if (t && TIP_read_state(context, number) != state)
            faults.push_back(name + ": its inventory page says " + std::to_string(TIP_read_state(context, number)));
    }

    // The records the committed transactions leave, in the order of their
    // commits (a transaction whose commit began but did not return counts
    // as its state says; a rolled-back one leaves nothing either way).
    std::map<int32_t, int32_t> expected;
    for (int32_t number : report.order) {
        const TransactionLog& t = report.transactions.at(number);
        if (!committed.count(number))
            continue;
        for (const TransactionLog::Change& change : t.changes) {
            if (change.kind == 'E')
                expected.erase(change.key);
            else
                expected[change.key] = change.value;
        }
    }

    std::map<int32_t, int32_t> found;
    std::map<int32_t, int32_t> numbers;  // key -> record number
    TransactionRecord* reader = TRN_start(context, 0, nullptr);
    RecordAccess rpb;
    rpb.relation = reopened.test.relation;
    const QEL_STATUS error = reopened.h.cache.harness.error_of([&] {
        while (REC_next(context, &rpb, 0, reader, reopened.h.db()->permanent_pool, 0)) {
            const auto record = parse_record(rpb.record->data());
            if (!record) {
                faults.push_back("record " + std::to_string(rpb.number) + " is damaged");
                continue;
            }
            if (!found.emplace(record->first, record->second).second)
                faults.push_back("key " + std::to_string(record->first) + " is in two records");
            numbers[record->first] = rpb.number;
        }
    });
    if (rpb.record)
        BlockPool::release(rpb.record);
    if (error)
        faults.push_back("reading the relation fails after record " + std::to_string(rpb.number) + ":" +
                         describe(reopened.h.status()));
    TRN_commit(context, reader, false);

    for (const auto& [key, value] : expected) {
        const auto it = found.find(key);
        if (it == found.end())
            faults.push_back("key " + std::to_string(key) + " = " + std::to_string(value) + " is missing");
        else if (it->second != value)
            faults.push_back("key " + std::to_string(key) + " = " + std::to_string(it->second) + ", expected " +
                             std::to_string(value));
    }
    for (const auto& [key, value] : found)
        if (!expected.count(key))
            faults.push_back("key " + std::to_string(key) + " = " + std::to_string(value) + " should not be there");

    // The index: a sound tree whose leaves list every record found.
    std::set<std::pair<std::string, int32_t>> entries;
    const TreeCheck tree = BTX_check_index(context, reopened.test.relation, 0,
                                           [&](const uint8_t* key, uint16_t length, int32_t number) {
                                               entries.emplace(std::string(reinterpret_cast<const char*>(key), length),
                                                               number);
                                           });
    for (const std::string& problem : tree.problems)
        faults.push_back("index: " + problem);
    for (const auto& [key, number] : numbers)
        if (!entries.count({index_key_of(key), number}))
            faults.push_back("key " + std::to_string(key) + " (record " + std::to_string(number) +
                             ") is not in the index");

    // Validation finds no fault but what a crash may leave behind: pages
    // taken whose referrer never reached the disk (orphans) and back
    // versions whose new primary version did not.
    if (!VALID_check_database(context, kValidFull | kValidNoUpdate))
        faults.push_back("validation stops:" + describe(reopened.h.status()));
    for (int n = 0; n < kValidMessageCount; ++n) {
        const auto message = static_cast<ValidMessage>(n);
        const uint32_t count = VALID_message_count(reopened.h.cache.harness.attachment(), message);
        if (count && message != ValidMessage::orphan && message != ValidMessage::orphan_back_versions)
            faults.push_back("validation: message " + std::to_string(n) + " (" + VALID_message_text(message) +
                             ") " + std::to_string(count) + " times");
    }

    // Every page of the file reads clean: a page never written is all
    // zeros, any other carries its checksum, a known type and, for a data
    // page, a sound image.
    DatabaseRecord* database = reopened.h.db();
    const uint64_t pages = DBIO_file_pages(database->file, database->page_size);
    std::vector<uint8_t> image(database->page_size);
    for (uint32_t number = 0; number < pages; ++number) {
        DBIO_read_page(database->file, database, number, image.data());
        if (std::all_of(image.begin(), image.end(), [](uint8_t byte) { return byte == 0; }))
            continue;
        const auto* header = reinterpret_cast<const PageHeader*>(image.data());
        if (header->checksum != PCACHE_page_checksum(image.data(), database->page_size, database->ods_major) ||
            header->page_type == 0 || header->page_type > PT_LOG)
            faults.push_back("page " + std::to_string(number) + " does not read clean");
        else if (header->page_type == PT_DATA && !DPG_page_image_sound(image.data(), database->page_size))
            faults.push_back("data page " + std::to_string(number) + " is not sound");
    }
    return faults;
}

// One round: the child (this program again, running only the disabled test
// below) works on a fresh database and is ended by its write hook at write
// k, by SIGKILL after kill_after_ms, or not at all (both 0); then the file
// it left is checked.
// What power-loss rounds add up to.
struct PowerFigures {
    int rounds = 0;
    int losses = 0;         // rounds the power went in
    int dropped = 0;        // page writes a loss dropped
    int commits = 0;        // commits that returned, checked on the reopened file
};

void crash_round(int k, int kill_after_ms, uint32_t seed, const char* power = nullptr,
                 PowerFigures* figures = nullptr) {
    const std::string round = "k=" + std::to_string(k) + " kill=" + std::to_string(kill_after_ms) +
                              "ms seed=" + std::to_string(seed) + (power ? std::string(" power=") + power : "");
    SCOPED_TRACE(round);
    Kolvane::test::ScratchDir scratch("storcrash");
    const std::string report_path = scratch / "report";
    const bool killed = kill_after_ms > 0;
    int status = 0;
    {
        Kolvane::test::ChildProcess child("StorageCrash.DISABLED_ChildWorkload",
                                   {{"KO_STORAGE_CRASH_REPORT", report_path},
                                    {"KO_STORAGE_CRASH_WRITE_LIMIT", std::to_string(k)},
                                    {"KO_STORAGE_CRASH_TRANSACTIONS", killed ? "100000" : "60"},
                                    {"KO_STORAGE_CRASH_SEED", std::to_string(seed)},
                                    {"KO_STORAGE_CRASH_PAGE_SIZE", std::to_string(crash_page_size())},
                                    {"KO_STORAGE_CRASH_POWER", power ? power : ""}});
        if (killed) {
            // Killed once the workload has begun, after the delay.
            for (int i = 0; i < 20000 && read_report(report_path).transactions.empty(); ++i)
                ::usleep(1000);
            ::usleep(static_cast<useconds_t>(kill_after_ms) * 1000);
            status = child.kill_now();
        } else {
            status = child.wait_exit(60000);
        }
    }
    const Report report = read_report(report_path);
    EXPECT_EQ(report.error, "") << "the child failed";
    if (figures) {
        ++figures->rounds;
        if (report.lost >= 0) {
            ++figures->losses;
            figures->dropped += report.lost;
        }
        for (const auto& [number, t] : report.transactions)
            figures->commits += t.committed;
    }
    if (killed) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    if (!k && !killed && !power) {
        EXPECT_TRUE(report.complete) << "the workload did not finish";
    }

    if (report.directory.empty()) {
        ADD_FAILURE() << "the child reported no database";
    } else {
        const std::string file = report.directory + "test.kdb";
        std::vector<std::string> faults;
        try {
            faults = check_database(file, report);
        } catch (const std::exception& e) {
            faults.push_back(std::string("checking the database fails: ") + e.what());
        }
        for (const std::string& fault : faults)
            ADD_FAILURE() << fault;
        // KO_STORAGE_CRASH_KEEP names a directory that keeps a failed
        // round's report and database for a look.
        const char* keep = std::getenv("KO_STORAGE_CRASH_KEEP");
        if (keep && (!faults.empty() || !report.error.empty())) {
            const std::string target = std::string(keep) + "/seed" + std::to_string(seed);
            std::filesystem::create_directories(target);
            std::filesystem::copy_file(report_path, target + "/report",
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(file, target + "/test.kdb", std::filesystem::copy_options::overwrite_existing);
        }
        std::filesystem::remove_all(report.directory);
    }
    if (!report.lock_directory.empty())
        std::filesystem::remove_all(report.lock_directory);
}

}  // namespace

// The child's side of a round: one relation, a first transaction that
// stores its records, then two workers (this thread with three open
// transactions at a time, a second thread on the second attachment with
// two) until the given number of transactions ended.  Run by hand with
// KO_STORAGE_CRASH_REPORT, _WRITE_LIMIT, _TRANSACTIONS and _SEED set
// (_PAGE_SIZE optional);
// KO_STORAGE_CRASH_ONE_THREAD leaves the second worker out, so that a seed
// gives the same run every time.
TEST(StorageCrash, DISABLED_ChildWorkload) {
    const char* report_path = std::getenv("KO_STORAGE_CRASH_REPORT");
    if (!report_path)
        GTEST_SKIP() << "runs only as the child of a crash round";
    report_fd = ::open(report_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(report_fd, 0);
    const int count = std::atoi(std::getenv("KO_STORAGE_CRASH_TRANSACTIONS"));
    const auto seed = static_cast<uint32_t>(std::atoi(std::getenv("KO_STORAGE_CRASH_SEED")));

    // KO_STORAGE_CRASH_POWER ("all" or "some"): the power goes at write
    // _WRITE_LIMIT instead, through the fault layer below the files, which
    // drops every write not yet on disk ("all") or each with even odds.
    const char* power_setting = std::getenv("KO_STORAGE_CRASH_POWER");
    const char* power = power_setting && *power_setting ? power_setting : nullptr;
    std::optional<Kolvane::test::FaultFileIo> disk;
    std::mt19937 power_random(seed * 7 + 1);
    if (power)
        disk.emplace();

    Kolvane::test::TransactionHarness h(crash_page_size());
    report("D " + h.cache.harness.directory());
    report("L " + h.root.config().path());
    TestRelation test;
    try {
        test.open(h.context(), true);
        Kolvane::test::make_empty_index(h.context(), test.relation, 0);
        // The relation and its index exist on disk before the first
        // change, as a committed definition would leave them.
        PCACHE_write_dirty(h.context(), kPcacheWriteAllNotOnDisk, 0);
        const int limit = std::atoi(std::getenv("KO_STORAGE_CRASH_WRITE_LIMIT"));
        if (disk) {
            const bool some = std::string(power) == "some";
            disk->cut_power_at(limit, some ? &power_random : nullptr, [&] {
                report("LOST " + std::to_string(disk->dropped_at_cut()));
                _exit(0);
            });
        } else {
            write_limit = limit;
            PCACHE_set_write_hook(die_at_write);
        }

        Worker main_worker(h.context(), test, seed, 3);
        main_worker.populate(kKeys / 4);
        const bool one_thread = std::getenv("KO_STORAGE_CRASH_ONE_THREAD") != nullptr;
        SecondThread second{&h, &test, seed + 1000, count / 2};
        if (one_thread)
            second.done = true;
        else
            EXPECT_EQ(THR_spawn(&SecondThread::run, &second, 2, 0, nullptr), 0);
        main_worker.run(count);
        while (!second.done.load()) {
            EngineLeaveGuard leave;
            THR_sleep_ms(1);
        }
        verify_live(h.context(), test);
        PCACHE_shutdown(h.context());
    } catch (const std::exception& e) {
        child_fails(std::string(e.what()) + describe(h.status()));
    }
    report("END");
    _exit(0);
}

TEST(StorageCrash, KilledAtRandomMoments) {
    std::mt19937 random(20261227);
    for (uint32_t round = 0; round < 10; ++round)
        crash_round(0, 5 + static_cast<int>(random() % 150), 100 + round);
}

TEST(StorageCrash, EndedAtTheKthPageWrite) {
    uint32_t seed = 200;
    for (int k : {1, 4, 12, 30, 70, 130, 220, 350})
        crash_round(k, 0, seed++);
}

// The power goes at the k-th write through the fault layer below the files
// (forced writes, as the harness's databases have): every write not yet on
// disk is dropped, or each with even odds; every commit that returned must
// be there, nothing else, and every page must read clean.
TEST(StorageCrash, PowerLostAtTheKthWrite) {
    PowerFigures figures;
    uint32_t seed = 400;
    for (int k : {1, 3, 6, 10, 25, 60, 110, 180, 260, 400}) {
        crash_round(k, 0, seed, "all", &figures);
        crash_round(k + 1, 0, seed + 50, "some", &figures);
        ++seed;
    }
    std::printf("power loss: %d rounds, %d losses, %d page writes dropped, %d commits checked\n", figures.rounds,
                figures.losses, figures.dropped, figures.commits);
    EXPECT_GT(figures.losses, 0);
}

TEST(StorageCrash, CompletedWorkloadKeepsEveryCommit) {
    crash_round(0, 0, 300);
}


// One round by hand, to look into a failing one: KO_STORAGE_CRASH_ROUND_K
// (the write to end at), KO_STORAGE_CRASH_ROUND_SEED, and the knobs above
// (_ONE_THREAD, _PAGE_SIZE, _KEEP) in the environment.
TEST(StorageCrash, DISABLED_OneRound) {
    const char* k = std::getenv("KO_STORAGE_CRASH_ROUND_K");
    const char* seed = std::getenv("KO_STORAGE_CRASH_ROUND_SEED");
    if (!k || !seed)
        GTEST_SKIP() << "needs KO_STORAGE_CRASH_ROUND_K and KO_STORAGE_CRASH_ROUND_SEED";
    crash_round(std::atoi(k), 0, static_cast<uint32_t>(std::atoi(seed)));
}
