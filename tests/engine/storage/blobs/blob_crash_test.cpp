// blob_crash_test.cpp: a child process runs transactions that store,
// modify and erase records with blob fields (levels 0 and 1, segmented and
// stream), commit and roll back, and is killed part-way (SIGKILL at a
// random moment, or at the k-th page write); the file it leaves, reopened,
// must hold every committed record with each of its blobs whole, and no
// page may be referred to twice.  The blob fields are assigned as a request
// assigns them, so a record's page is written only after its blob records.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/records/data_page.h"
#include "engine/storage/transactions/transaction_inventory.h"
#include "engine/storage/versions/record_version.h"
#include "tests/engine/storage/blobs/blob_fixture.h"
#include "tests/engine/storage/blobs/page_walk.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

using namespace Kolvane;
using Kolvane::test::kBlobFieldOffset;
using Kolvane::test::kBlobKeyOffset;
using Kolvane::test::kBlobRecordLength;

namespace {

// Runs a random blob workload in a child process, ends it early or lets it finish, and then checks
// the file it left. The child writes a report line before each change and on both sides of each
// commit. The parent replays those lines against the transaction states in the reopened file to
// learn which keys and values must be there. Blob contents are computed from key, value and field,
// so the report carries no blob bytes and the parent can recompute what it should read.
// crash_round joins the two halves, passing the child's settings in environment variables.
constexpr uint16_t kRelationId = 128;
// So few keys make random picks soon hit records already committed, which brings modifies and
// erases in among the stores.
constexpr int32_t kKeys = 60;

// The blob of (key, value, field): its length follows from them; its first
// 8 bytes are the key and value, the rest bytes that follow from both.
std::vector<uint8_t> blob_of(int32_t key, int32_t value, int field) {
    // With the workload's keys and values, none of them negative, field 0 gets 8 to 5007 bytes and
    // field 1 gets 8 to 307, which leaves room for the two 4-byte copies below. Key 2 with value
    // 10 gives 8 + 272 = 280 bytes and 8 + 10 = 18 bytes.
    const size_t length = field == 0 ? 8 + static_cast<size_t>(key * 131 + value) % 5000 : 8 + value % 300;
    std::vector<uint8_t> bytes =
        Kolvane::test::blob_bytes(length, static_cast<uint32_t>(key * 100003 + value * 7 + field));
    std::memcpy(bytes.data(), &key, 4);
    std::memcpy(bytes.data() + 4, &value, 4);
    return bytes;
}

// The relation with its blob format, on a database made or reopened.
struct BlobRelation {
    RelationBlock* relation = nullptr;
    // The relation block is given pointers to the format, the format table and the descriptors
    // held here, so this object must stay where it is for as long as the relation is used.
    RecordFormat format;
    RecordFormat* formats[2] = {};
    ValueDescriptor descriptors[3];

    // The child passes create as true for its new database; the parent passes false, because the
    // pages must be the ones found in the file.
    void open(EngineContext* context, bool create) {
        relation = DPG_relation(context, kRelationId);
        if (create)
            DPG_create_relation_pages(context, relation);
        descriptors[0].dtype = DT_INTEGER;
        descriptors[0].length = 4;
        // In a format's descriptor the address is the field's offset within the record, not a
        // pointer to data.
        descriptors[0].address = reinterpret_cast<uint8_t*>(uintptr_t{kBlobKeyOffset});
        for (int i = 0; i < 2; ++i) {
            descriptors[1 + i].dtype = DT_BLOB;
            descriptors[1 + i].length = 8;
            descriptors[1 + i].address = reinterpret_cast<uint8_t*>(uintptr_t{kBlobFieldOffset[i]});
        }
        format.length = kBlobRecordLength;
        format.version = 1;
        format.count = 3;
        format.fields = descriptors;
        // The table is indexed by format number: version 1 sits in slot 1 and slot 0 stays null,
        // which is why the count is 2.
        formats[1] = &format;
        relation->formats = formats;
        relation->format_count = 2;
        relation->current_format = &format;
        relation->current_format_number = 1;
    }
};

// Joins all pieces of a blob. The end is told by BLOBF_EOF after a call, not by a length of 0, so
// an empty segment does not cut the reading short.
std::vector<uint8_t> read_whole(EngineContext* context, TransactionRecord* transaction, const BlobId& id) {
    BlobHandle* blob = BLOB_open(context, transaction, id);
    std::vector<uint8_t> bytes;
    uint8_t piece[4096];
    for (;;) {
        const uint16_t got = BLOB_get_segment(context, blob, piece, sizeof piece);
        if (blob->flags & BLOBF_EOF)
            break;
        bytes.insert(bytes.end(), piece, piece + got);
    }
    BLOB_close(context, blob);
    return bytes;
}

// ---- the child ----

std::atomic<int> write_limit{0};
std::atomic<int> writes_seen{0};
int report_fd = -1;

// With a limit of 3, two writes pass and the third ends the process. A limit of 0 switches off the
// counting as well. _exit runs no destructors, so nothing gets tidied or flushed on the way out,
// and status 0 keeps this planned end apart from the failure statuses 3 to 6.
bool die_at_write(DatabaseRecord*, uint32_t) {
    if (write_limit.load() && ++writes_seen >= write_limit.load())
        _exit(0);
    return true;
}

// Each line goes to the kernel in a single write with no buffer in the process, so lines already
// reported survive a SIGKILL. A line that cannot be written whole ends the child, since the
// parent's expectations rest on the report.
void report(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(report_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(4);
}

// Keeps its own picture of the committed records in order to choose between store, modify and
// erase. A running transaction's changes are held apart and merged only after its commit, so a
// rollback has nothing to undo here.
class Workload {
public:
    Workload(EngineContext* context, BlobRelation& test, uint32_t seed)
        : context_(context), test_(test), random_(seed) {}

    void run(int transactions) {
        for (int ended = 0; ended < transactions; ++ended) {
            TransactionRecord* t = TRN_start(context_, 0, nullptr);
            // The parent draws nothing from B and X lines; its expectations come from the S, M, E,
            // P and C lines.
            report("B " + std::to_string(t->number));
            // The keys this transaction has changed, with their new values; nullopt stands for an
            // erase.
            std::map<int32_t, std::optional<int32_t>> own;
            const int changes = 1 + static_cast<int>(random_() % 4);
            for (int i = 0; i < changes; ++i)
                change(t, own);
            if (random_() % 5 == 0) {
                report("X " + std::to_string(t->number));
                TRN_rollback(context_, t, false);
                continue;
            }
            // P is written before the commit and C after it. If the child ends between the two,
            // the outcome is open and the parent goes by the state stored in the database.
            report("P " + std::to_string(t->number));
            // Copied beforehand so that the C line does not depend on the transaction record after
            // the commit.
            const int32_t number = t->number;
            TRN_commit(context_, t, false);
            report("C " + std::to_string(number));
            for (const auto& [key, value] : own) {
                if (value)
                    committed_[key] = {numbers_[key], *value};
                else
                    committed_.erase(key);
            }
        }
    }

private:
    // A closed temporary blob holding the bytes of (key, value, field),
    // written in segments of random lengths.
    BlobId make_blob(TransactionRecord* t, int32_t key, int32_t value, int field) {
        const std::vector<uint8_t> bytes = blob_of(key, value, field);
        const uint8_t bpb[] = {qel_bpb_version1, qel_bpb_type, 1, uint8_t(field == 1 ? qel_bpb_type_stream : 0)};
        BlobId id;
        BlobHandle* blob = BLOB_create_with_bpb(context_, t, &id, sizeof bpb, bpb);
        for (size_t done = 0; done < bytes.size();) {
            // Pieces are 1 to 1500 bytes long, cut to what is left, so the length fits in 16 bits.
            const size_t piece = std::min<size_t>(bytes.size() - done, 1 + random_() % 1500);
            BLOB_put_segment(context_, blob, bytes.data() + done, static_cast<uint16_t>(piece));
            done += piece;
        }
        BLOB_close(context_, blob);
        return id;
    }

    // The record of (key, value), its blob fields assigned as a request
    // assigns them: each blob stored puts its blob record's page on the
    // buffer's precedence list, which the store or modify of the buffer
    // turns into the order its own page is written in.
    RecordBuffer* record_of(TransactionRecord* t, int32_t key, int32_t value) {
        RecordAccess holder;
        holder.relation = test_.relation;
        RecordBuffer* record =
            REC_make_record_buffer(context_, &holder, &test_.format, context_->database->permanent_pool);
        // Clears the null bits too. This method sets none itself, so the null bit that
        // check_database looks for has to come from BLOB_assign_field.
        std::memset(record->data(), 0, kBlobRecordLength);
        std::memcpy(record->data() + kBlobKeyOffset, &key, 4);
        TransactionRecord* const outer = context_->transaction;
        context_->transaction = t;  // the assignment stores under it
        // BLOB_assign_field takes no transaction argument, hence the switch on the context; the
        // guard puts the former one back even when an exception leaves the method.
        auto restore = make_scope_guard([&] { context_->transaction = outer; });
        for (int field = 0; field < 2; ++field) {
            BlobId id;  // the second blob of every third value is null
            if (field == 0 || value % 3 != 0)
                id = make_blob(t, key, value, field);
            ValueDescriptor from;
            from.dtype = DT_BLOB;
            from.length = sizeof id;
            from.address = reinterpret_cast<uint8_t*>(&id);
            // For a value such as 9 no second blob is made, so the id is still null and has to be
            // passed on as a null value.
            if (id.null())
                from.flags |= DESC_NULL;
            ValueDescriptor to;
            to.dtype = DT_BLOB;
            to.length = sizeof id;
            // Unlike the format's descriptors, this one holds a real address inside the record
            // buffer.
            to.address = record->data() + kBlobFieldOffset[field];
            // Field 0 of the format is the key, so the blobs are fields 1 and 2.
            BLOB_assign_field(context_, from, to, test_.relation, record, static_cast<uint16_t>(1 + field));
        }
        // Without the list the rounds would not check the order at all.
        if (!record->precedence) {
            report("ERR the blobs stored left no page on the record's precedence list");
            _exit(6);
        }
        return record;
    }

    // A key is changed at most once per transaction. That keeps committed_ a true answer to
    // whether the record is present, and it means a transaction may make fewer changes than run()
    // drew.
    void change(TransactionRecord* t, std::map<int32_t, std::optional<int32_t>>& own) {
        const auto key = static_cast<int32_t>(random_() % kKeys);
        if (own.count(key))
            return;
        const bool present = committed_.count(key) != 0;
        const auto value = static_cast<int32_t>(random_() % 100000);
        Kolvane::test::Statement statement(context_, t);
        if (!present) {
            // Reported ahead of the change, so a transaction that is found committed has all its
            // changes in the report. A line whose change never happened is ignored, because no
            // commit followed it.
            report("S " + std::to_string(t->number) + " " + std::to_string(key) + " " + std::to_string(value));
            RecordBuffer* record = record_of(t, key, value);
            RecordAccess rpb;
            rpb.relation = test_.relation;
            rpb.record = record;
            REC_store(context_, &rpb, t);
            BlockPool::release(record);
            // After a rollback this entry is stale, but the key is then still absent from
            // committed_, so the next change to it is a store that overwrites the number before it
            // is used.
            numbers_[key] = rpb.number;
            own[key] = value;
        } else {
            RecordAccess current;
            current.relation = test_.relation;
            current.number = committed_[key].first;
            if (!REC_get(context_, &current, 0, t, context_->database->permanent_pool))
                _exit(5);
            BlockPool::release(current.record);
            // The buffer has just been released, so the pointer is cleared before the same access
            // block goes to REC_get again.
            current.record = nullptr;
            if (random_() % 3 == 0) {
                report("E " + std::to_string(t->number) + " " + std::to_string(key));
                REC_get(context_, &current, 0, t, context_->database->permanent_pool);
                REC_erase(context_, &current, t);
                BlockPool::release(current.record);
                own[key] = std::nullopt;
            } else {
                report("M " + std::to_string(t->number) + " " + std::to_string(key) + " " + std::to_string(value));
                REC_get(context_, &current, 0, t, context_->database->permanent_pool);
                RecordBuffer* record = record_of(t, key, value);
                RecordAccess replacement;
                replacement.relation = test_.relation;
                replacement.record = record;
                REC_modify(context_, &current, &replacement, t);
                BlockPool::release(record);
                BlockPool::release(current.record);
                // numbers_ is left alone: a modified record is still fetched by the number it got
                // when it was stored.
                own[key] = value;
            }
        }
        statement.done();
    }

    EngineContext* context_;
    BlobRelation& test_;
    std::mt19937 random_;
    std::map<int32_t, std::pair<int32_t, int32_t>> committed_;  // key -> record number, value
    std::map<int32_t, int32_t> numbers_;
};

// ---- the parent ----

struct Report {
    std::string directory, lock_directory, error;
    std::map<int32_t, std::vector<std::pair<int32_t, std::optional<int32_t>>>> changes;  // by transaction
    // Replaying in this order lets a later transaction's value for a key replace an earlier one.
    std::vector<int32_t> order;                                                          // commits begun
    // Has an entry once the C line was read; without one, the commit may or may not have taken
    // effect.
    std::map<int32_t, bool> returned;
    bool complete = false;
};

// A report file that does not exist yet gives an empty result, which lets crash_round poll with
// this while the child is starting.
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
        } else if (word == "L") {
            fields >> result.lock_directory;
        } else if (word == "ERR") {
            result.error = line;
        } else if (word == "END") {
            result.complete = true;
        } else {
            int32_t number = 0, key = 0, value = 0;
            fields >> number >> key >> value;
            if (word == "P")
                result.order.push_back(number);
            else if (word == "C")
                result.returned[number] = true;
            else if (word == "S" || word == "M")
                result.changes[number].push_back({key, value});
            else if (word == "E")
                result.changes[number].push_back({key, std::nullopt});
        }
    }
    return result;
}

// complete: the workload ran to its end, so no temporary blob of a killed
// transaction can have left pages that nothing refers to.
std::vector<std::string> check_database(const std::string& file, const Report& report, bool complete) {
    std::vector<std::string> faults;
    Kolvane::test::TransactionHarness h(1024);
    BlobRelation test;
    EngineContext* context = h.context();
    const QEL_STATUS opened = h.cache.harness.error_of([&] {
        h.reopen([&] {
            // The child's file is copied over the harness's own database, so the checks work on
            // the copy.
            std::filesystem::copy_file(file, h.cache.harness.database_path(),
                                       std::filesystem::copy_options::overwrite_existing);
        });
        test.open(context, false);
    });
    if (opened) {
        faults.push_back("reopening fails");
        return faults;
    }
    std::map<int32_t, int32_t> expected;
    for (int32_t number : report.order) {
        // A number the header never counted was never committed.
        const bool committed = number <= h.db()->next_transaction && TRN_fetch_state(context, number) == TS_COMMITTED;
        // Only a commit that returned must be found committed. A transaction with a P line but no
        // C line may have gone either way: if it is found committed its changes are expected like
        // any other's, and if not they are dropped.
        if (report.returned.count(number) && !committed)
            faults.push_back("transaction " + std::to_string(number) + " returned from commit but is not committed");
        if (!committed)
            continue;
        const auto found = report.changes.find(number);
        if (found == report.changes.end())
            continue;
        for (const auto& [key, value] : found->second) {
            if (value)
                expected[key] = *value;
            else
                expected.erase(key);
        }
    }
    std::map<int32_t, int32_t> seen;
    TransactionRecord* reader = TRN_start(context, 0, nullptr);
    const QEL_STATUS read_error = h.cache.harness.error_of([&] {
        RecordAccess rpb;
        rpb.relation = test.relation;
        while (REC_next(context, &rpb, 0, reader, h.db()->permanent_pool, 0)) {
            int32_t key = 0;
            std::memcpy(&key, rpb.record->data() + kBlobKeyOffset, 4);
            BlobId ids[2];
            std::memcpy(&ids[0], rpb.record->data() + kBlobFieldOffset[0], 8);
            std::memcpy(&ids[1], rpb.record->data() + kBlobFieldOffset[1], 8);
            // The record holds no value field, so the value is taken from bytes 4 to 7 of the
            // first blob. The whole blob is then recomputed from key and value, which shows up a
            // wrong length as well as wrong bytes.
            const std::vector<uint8_t> first = read_whole(context, reader, ids[0]);
            int32_t value = -1;
            if (first.size() >= 8)
                std::memcpy(&value, first.data() + 4, 4);
            if (first != blob_of(key, value, 0))
                faults.push_back("record " + std::to_string(rpb.number) + ": its first blob is not whole");
            // Bit 2 of the first byte is the null bit of field 2. Value 9 must have it set; value
            // 10 must have it clear and a second blob that matches.
            const bool second_null = rpb.record->data()[0] & (1u << 2);
            if (second_null != (value % 3 == 0) ||
                (!second_null && read_whole(context, reader, ids[1]) != blob_of(key, value, 1)))
                faults.push_back("record " + std::to_string(rpb.number) + ": its second blob is wrong");
            if (!seen.emplace(key, value).second)
                faults.push_back("key " + std::to_string(key) + " is in two records");
        }
        if (rpb.record)
            BlockPool::release(rpb.record);
    });
    if (read_error)
        faults.push_back("reading the relation fails");
    TRN_commit(context, reader, false);
    // Comparing whole maps catches records that are lost, records that should be gone and records
    // with an older value.
    if (seen != expected)
        faults.push_back("the records read are not those committed (" + std::to_string(seen.size()) + " read, " +
                         std::to_string(expected.size()) + " expected)");
    Kolvane::test::PageWalk pages;
    if (h.cache.harness.error_of([&] { pages = Kolvane::test::PageWalker(context).walk({test.relation}); }))
        faults.push_back("walking the pages fails: " + std::to_string(h.status()[1]));
    for (const std::string& fault : pages.doubles())
        faults.push_back(fault);
    for (const std::string& fault : pages.faults)
        faults.push_back(fault);
    if (complete && !pages.orphans().empty())
        faults.push_back(std::to_string(pages.orphans().size()) + " pages in use that nothing refers to");
    return faults;
}

// Both arguments at 0 let the workload run to its end; k ends the child at that page write, and
// kill_after_ms kills it from outside.
void crash_round(int k, int kill_after_ms, uint32_t seed) {
    SCOPED_TRACE(testing::Message() << "k=" << k << " kill=" << kill_after_ms << " seed=" << seed);
    Kolvane::test::ScratchDir scratch("blobcrash");
    const std::string report_path = scratch / "report";
    const bool killed = kill_after_ms > 0;
    int status = 0;
    {
        Kolvane::test::ChildProcess child("BlobCrash.DISABLED_ChildWorkload",
                                          {{"KO_BLOB_CRASH_REPORT", report_path},
                                           {"KO_BLOB_CRASH_WRITE_LIMIT", std::to_string(k)},
                                           {"KO_BLOB_CRASH_TRANSACTIONS", killed ? "100000" : "40"},
                                           {"KO_BLOB_CRASH_SEED", std::to_string(seed)}});
        if (killed) {
            // Waits some 20 seconds at most for the first P line, so the kill delay counts from
            // the first commit and not from the start of the process.
            for (int i = 0; i < 20000 && read_report(report_path).order.empty(); ++i)
                ::usleep(1000);
            ::usleep(static_cast<useconds_t>(kill_after_ms) * 1000);
            status = child.kill_now();
        } else {
            status = child.wait_exit(60000);
        }
    }
    // Read again now that the child has ended, as the polling saw only the beginning of the
    // report.
    const Report report = read_report(report_path);
    EXPECT_EQ(report.error, "");
    if (!killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    // With a write limit the workload may end before or after the k-th write, so END is required
    // only of an unlimited run.
    if (!k && !killed) {
        EXPECT_TRUE(report.complete);
    }
    if (report.directory.empty()) {
        ADD_FAILURE() << "the child reported no database";
    } else {
        std::vector<std::string> faults;
        // An exception becomes a fault like the others, so the directories below are still
        // removed.
        try {
            faults = check_database(report.directory + "test.kdb", report, report.complete);
        } catch (const std::exception& e) {
            faults.push_back(std::string("checking the database fails: ") + e.what());
        }
        for (const std::string& fault : faults)
            ADD_FAILURE() << fault;
        // A child ended by _exit or SIGKILL runs no destructors, which leaves its directories for
        // the parent to remove.
        std::filesystem::remove_all(report.directory);
    }
    if (!report.lock_directory.empty())
        std::filesystem::remove_all(report.lock_directory);
}

}  // namespace

TEST(BlobCrash, DISABLED_ChildWorkload) {
    const char* report_path = std::getenv("KO_BLOB_CRASH_REPORT");
    // Without the variable there is no parent, so running the disabled tests by hand skips this
    // one.
    if (!report_path)
        GTEST_SKIP() << "runs only as the child of a crash round";
    report_fd = ::open(report_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(report_fd, 0);
    Kolvane::test::TransactionHarness h(1024);
    // Both directories are reported before any work, so the parent can find and remove them
    // however early the child ends.
    report("D " + h.cache.harness.directory());
    report("L " + h.root.config().path());
    BlobRelation test;
    try {
        test.open(h.context(), true);
        // The new relation's pages are written before the limit and the hook are set, so k counts
        // only writes made after the setup.
        PCACHE_write_dirty(h.context(), kPcacheWriteAllNotOnDisk, 0);
        write_limit = std::atoi(std::getenv("KO_BLOB_CRASH_WRITE_LIMIT"));
        PCACHE_set_write_hook(die_at_write);
        Workload(h.context(), test, static_cast<uint32_t>(std::atoi(std::getenv("KO_BLOB_CRASH_SEED"))))
            .run(std::atoi(std::getenv("KO_BLOB_CRASH_TRANSACTIONS")));
    } catch (const std::exception& e) {
        report(std::string("ERR ") + e.what());
        _exit(3);
    }
    report("END");
    // Leaves without running the harness's destructors, so even a completed run hands over a file
    // that was not closed in order.
    _exit(0);
}

TEST(BlobCrash, KilledAtRandomMomentsEveryCommittedBlobReadsBackWhole) {
    // The fixed seed repeats the delays, 20 to 219 milliseconds, though not the exact point in the
    // workload where each kill lands.
    std::mt19937 random(20270119);
    for (uint32_t round = 0; round < 4; ++round)
        crash_round(0, 20 + static_cast<int>(random() % 200), 500 + round);
}

TEST(BlobCrash, EndedAtTheKthPageWrite) {
    uint32_t seed = 600;
    // Should the 40 transactions need fewer than k writes, the child reports END and the round is
    // checked as a complete one, unreferenced pages included.
    for (int k : {3, 25, 90, 200})
        crash_round(k, 0, seed++);
}

TEST(BlobCrash, CompletedWorkloadKeepsEveryBlob) { crash_round(0, 0, 700); }
