// entries_fixture.h: a new database with its catalogue, whose two
// attachments have engine handles, for the tests of the thin entries.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/errors/status_vector.h"
#include "engine/entry/attach/transaction_entries.h"
#include "engine/entry/context/engine_handles.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"

namespace Kolvane::test {

class EntriesTest : public NewDatabaseTest {
protected:
    EntriesTest() {
        EXPECT_EQ(create(), 0);
        attachment_ = ENG_handle_make(EngineHandleKind::attachment, context()->attachment);
        context()->attachment->handle = attachment_;
        other_ = ENG_handle_make(EngineHandleKind::attachment, harness_.other());
        harness_.other()->handle = other_;
    }
    ~EntriesTest() override {
        ENG_handle_release(attachment_, EngineHandleKind::attachment);
        ENG_handle_release(other_, EngineHandleKind::attachment);
        context()->attachment->handle = 0;
        harness_.other()->handle = 0;
    }

    // A transaction of the first attachment started through the entry.
    EngineHandle start_transaction() {
        EngineHandle transaction = 0;
        EXPECT_EQ(ENG_start_transaction(entry_status_, &transaction, 1, &attachment_, 0, nullptr), 0);
        return transaction;
    }

    // The record behind a transaction handle.
    static TransactionRecord* record_of(EngineHandle transaction) {
        return ENG_handle_object<TransactionRecord>(transaction, EngineHandleKind::transaction);
    }

    // The use count the entries must leave as it was.
    uint16_t uses() { return db()->use_count; }

    EngineHandle attachment_ = 0;
    EngineHandle other_ = 0;
    QEL_STATUS entry_status_[QEL_STATUS_LENGTH] = {};
};

}  // namespace Kolvane::test
