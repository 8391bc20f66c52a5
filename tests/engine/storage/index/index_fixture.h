// index_fixture.h: a database ready for transactions with one relation that
// has its pointer and index root pages, for the index level's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "engine/storage/index/index_root.h"
#include "engine/storage/records/data_page.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

namespace Kolvane::test {

class IndexHarness {
public:
    static constexpr uint16_t relation_id = 130;

    explicit IndexHarness(uint32_t page_size = 1024) : h(page_size) {
        relation_ = Kolvane::DPG_relation(context(), relation_id);
        Kolvane::DPG_create_relation_pages(context(), relation_);
    }

    Kolvane::EngineContext* context() { return h.context(); }
    Kolvane::DatabaseRecord* db() { return h.db(); }
    Kolvane::RelationBlock* relation() { return relation_; }
    uint32_t page_size() { return h.db()->page_size; }
    const QEL_STATUS* status() { return h.cache.harness.status(); }
    QEL_STATUS error_of(const std::function<void()>& call) { return h.cache.harness.error_of(call); }

    TransactionHarness h;

private:
    Kolvane::RelationBlock* relation_ = nullptr;
};

}  // namespace Kolvane::test
