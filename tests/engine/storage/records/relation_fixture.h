// relation_fixture.h: a database ready for transactions (TransactionHarness)
// with test relations that carry one record format, the accessors the record
// fixtures share, and reading a record as a transaction sees it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/storage/records/data_page.h"
#include "engine/storage/versions/record_version.h"
#include "engine/storage/transactions/transaction.h"
#include "engine/storage/changes/transaction_end.h"
#include "tests/engine/storage/records/record_images.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

namespace Kolvane::test {

// Relations get pages and the test format (version 1, record_length bytes);
// relation() is the first, relation_id.
class RelationHarness {
public:
    static constexpr uint16_t relation_id = 128;

    explicit RelationHarness(uint16_t record_length) {
        format_.length = record_length;
        format_.version = 1;
        formats_[1] = &format_;
        relation_ = make_relation(relation_id);
    }

    RelationHarness(const RelationHarness&) = delete;
    RelationHarness& operator=(const RelationHarness&) = delete;

    // A relation with pages and the test format.
    Kolvane::RelationBlock* make_relation(uint16_t id) {
        Kolvane::RelationBlock* relation = Kolvane::DPG_relation(context(), id);
        Kolvane::DPG_create_relation_pages(context(), relation);
        relation->formats = formats_;
        relation->format_count = 2;
        relation->current_format = &format_;
        relation->current_format_number = 1;
        return relation;
    }

    // The relation's record after the database was opened again
    // (TransactionHarness::reopen): found from its pages, the test format set.
    Kolvane::RelationBlock* open_relation(uint16_t id) {
        Kolvane::RelationBlock* relation = Kolvane::DPG_relation(context(), id);
        relation->formats = formats_;
        relation->format_count = 2;
        relation->current_format = &format_;
        relation->current_format_number = 1;
        return relation;
    }
    // Reopens the database (TransactionHarness::reopen; between runs while
    // it is closed) and finds the first relation again -> what closing it
    // raised (0: nothing).
    QEL_STATUS reopen(const std::function<void()>& between = {}) {
        const QEL_STATUS closed = h.reopen(between);
        relation_ = open_relation(relation_id);
        return closed;
    }

    Kolvane::EngineContext* context() { return h.context(); }
    Kolvane::EngineContext* other() { return h.other_context(); }
    Kolvane::DatabaseRecord* db() { return h.db(); }
    Kolvane::RelationBlock* relation() { return relation_; }
    Kolvane::RecordFormat* format() { return &format_; }
    QEL_STATUS* status() { return h.status(); }
    QEL_STATUS error_of(const std::function<void()>& call) { return h.cache.harness.error_of(call); }

    // The context of the transaction's attachment.
    Kolvane::EngineContext* context_of(Kolvane::TransactionRecord* transaction) {
        return transaction->attachment == h.other() ? other() : context();
    }
    void commit(Kolvane::TransactionRecord* transaction) {
        Kolvane::TRN_commit(context_of(transaction), transaction, false);
    }

    // What transaction sees of record number through REC_get in context
    // `in` (of relation, the first by default), or nothing.
    std::optional<std::vector<uint8_t>> read_in(Kolvane::EngineContext* in, Kolvane::TransactionRecord* transaction,
                                                int32_t number, Kolvane::RelationBlock* relation = nullptr) {
        Kolvane::RecordAccess rpb;
        rpb.relation = relation ? relation : relation_;
        rpb.number = number;
        if (!Kolvane::REC_get(in, &rpb, 0, transaction, db()->permanent_pool))
            return std::nullopt;
        std::vector<uint8_t> image(rpb.record->data(), rpb.record->data() + format_.length);
        Kolvane::BlockPool::release(rpb.record);
        return image;
    }

    TransactionHarness h;

protected:
    Kolvane::RelationBlock* relation_ = nullptr;
    Kolvane::RecordFormat format_;
    Kolvane::RecordFormat* formats_[2] = {};
};

}  // namespace Kolvane::test
