// record_change_fixture.h: a database ready for transactions with test
// relations and their record format, statements that run under savepoints
// of their own, and helpers that store, modify, erase and read records
// through the REC_ change routines and inspect a record's version chain.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/storage/records/data_page.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/changes/record_change.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/transactions/savepoint.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/changes/undo_log.h"
#include "engine/storage/changes/transaction_end.h"
#include "engine/storage/changes/savepoint_end.h"
#include "tests/engine/storage/records/relation_fixture.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

namespace Kolvane::test {

// One statement: a savepoint of its own with a running verb.  done()
// releases it into the savepoint below; leaving without done() undoes it,
// as a failed statement does.  An undo that fails while the statement is
// left through an error stays in the thread's status vector and goes no
// further: the error that left the statement is the one that travels (the
// transaction can then only end dead).
class Statement {
public:
    Statement(Kolvane::EngineContext* context, Kolvane::TransactionRecord* transaction)
        : context_(context), transaction_(transaction) {
        savepoint_ = Kolvane::REC_start_savepoint(context, transaction);
        savepoint_->verb_count = 1;
    }
    ~Statement() {
        if (finished_)
            return;
        try {
            fail();
        } catch (const Kolvane::status_exception&) {
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Kolvane::Savepoint* savepoint() { return savepoint_; }
    void done() {
        finished_ = true;
        savepoint_->verb_count = 0;
        Kolvane::REC_undo_savepoint(context_, transaction_);
    }
    void fail() {
        finished_ = true;
        Kolvane::REC_undo_savepoint(context_, transaction_);
    }

private:
    Kolvane::EngineContext* context_;
    Kolvane::TransactionRecord* transaction_;
    Kolvane::Savepoint* savepoint_ = nullptr;
    bool finished_ = false;
};

// One stored version of a chain, as its header says.
struct StoredVersion {
    int32_t transaction;
    uint16_t flags;
    uint16_t length;  // stored (compressed) bytes on its page
};

class ChangeHarness : public RelationHarness {
public:
    explicit ChangeHarness(uint16_t record_length = 200) : RelationHarness(record_length) {}

    Kolvane::TransactionRecord* start(const std::vector<uint8_t>& tpb = {}, bool second = false) {
        return h.start(tpb, second ? other() : nullptr);
    }
    void rollback(Kolvane::TransactionRecord* transaction) {
        Kolvane::TRN_rollback(context_of(transaction), transaction, false);
    }

    // A record buffer holding image.
    Kolvane::RecordBuffer* buffer(const std::vector<uint8_t>& image) {
        Kolvane::RecordAccess holder;
        holder.relation = relation_;
        Kolvane::RecordBuffer* record =
            Kolvane::REC_make_record_buffer(context(), &holder, &format_, db()->permanent_pool);
        std::memcpy(record->data(), image.data(), image.size());
        buffers_.push_back(record);
        return record;
    }

    // The calls themselves, without a statement of their own.
    int32_t raw_store(Kolvane::TransactionRecord* transaction, const std::vector<uint8_t>& image,
                      Kolvane::RelationBlock* relation = nullptr) {
        Kolvane::RecordAccess rpb;
        rpb.relation = relation ? relation : relation_;
        rpb.record = buffer(image);
        Kolvane::REC_store(context_of(transaction), &rpb, transaction);
        return rpb.number;
    }
    // Reads the record as the transaction sees it and changes it.
    void raw_modify(Kolvane::TransactionRecord* transaction, int32_t number, const std::vector<uint8_t>& image) {
        Kolvane::RecordAccess current = fetch(transaction, number);
        Kolvane::RecordAccess replacement;
        replacement.relation = relation_;
        replacement.record = buffer(image);
        Kolvane::REC_modify(context_of(transaction), &current, &replacement, transaction);
    }
    void raw_erase(Kolvane::TransactionRecord* transaction, int32_t number) {
        Kolvane::RecordAccess current = fetch(transaction, number);
        Kolvane::REC_erase(context_of(transaction), &current, transaction);
    }

    // Each in a statement of its own that completes.
    int32_t store(Kolvane::TransactionRecord* transaction, const std::vector<uint8_t>& image,
                  Kolvane::RelationBlock* relation = nullptr) {
        Statement statement(context_of(transaction), transaction);
        const int32_t number = raw_store(transaction, image, relation);
        statement.done();
        return number;
    }
    void modify(Kolvane::TransactionRecord* transaction, int32_t number, const std::vector<uint8_t>& image) {
        Statement statement(context_of(transaction), transaction);
        raw_modify(transaction, number, image);
        statement.done();
    }
    void erase(Kolvane::TransactionRecord* transaction, int32_t number) {
        Statement statement(context_of(transaction), transaction);
        raw_erase(transaction, number);
        statement.done();
    }

    // Stores image in a transaction of its own that commits -> its number.
    int32_t store_committed(const std::vector<uint8_t>& image, Kolvane::RelationBlock* relation = nullptr) {
        Kolvane::TransactionRecord* creator = start();
        const int32_t number = store(creator, image, relation);
        commit(creator);
        return number;
    }

    // The record as the transaction sees it (its buffer in the permanent
    // pool, kept until the harness goes).
    Kolvane::RecordAccess fetch(Kolvane::TransactionRecord* transaction, int32_t number,
                                Kolvane::RelationBlock* relation = nullptr) {
        Kolvane::RecordAccess rpb;
        rpb.relation = relation ? relation : relation_;
        rpb.number = number;
        rpb.record = buffer(std::vector<uint8_t>(format_.length));
        EXPECT_TRUE(Kolvane::REC_get(context_of(transaction), &rpb, 0, transaction, db()->permanent_pool))
            << "record " << number;
        return rpb;
    }
    std::optional<std::vector<uint8_t>> read(Kolvane::TransactionRecord* transaction, int32_t number,
                                             Kolvane::RelationBlock* relation = nullptr) {
        return read_in(context_of(transaction), transaction, number, relation);
    }
    // What a transaction started now sees.
    std::optional<std::vector<uint8_t>> read_fresh(int32_t number, Kolvane::RelationBlock* relation = nullptr) {
        Kolvane::TransactionRecord* reader = start();
        auto image = read(reader, number, relation);
        commit(reader);
        return image;
    }

    // The record's versions, newest first, as stored.
    std::vector<StoredVersion> chain(int32_t number, Kolvane::RelationBlock* relation = nullptr) {
        std::vector<StoredVersion> versions;
        Kolvane::RecordAccess rpb;
        rpb.relation = relation ? relation : relation_;
        rpb.number = number;
        if (!Kolvane::DPG_get_record(context(), &rpb, Kolvane::kPcacheLevelRead))
            return versions;
        for (;;) {
            versions.push_back({rpb.transaction, rpb.flags, rpb.length});
            if (!rpb.back_page)
                break;
            Kolvane::DPG_fetch_back_version(context(), &rpb, Kolvane::kPcacheLevelRead, 1);
        }
        Kolvane::PCACHE_release_page(context(), &rpb.window);
        return versions;
    }

    ~ChangeHarness() {
        for (Kolvane::RecordBuffer* record : buffers_)
            Kolvane::BlockPool::release(record);
    }

private:
    std::vector<Kolvane::RecordBuffer*> buffers_;
};

}  // namespace Kolvane::test
