// system_formats_test.cpp: new record formats of the system relations
// written at create stay readable after the database is opened again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/entry/context/deferred_work.h"
#include "engine/requests/metadata/system_tables.h"
#include "engine/storage/changes/system_rows.h"
#include "engine/storage/changes/transaction_end.h"
#include "tests/engine/requests/catalogue/new_database_fixture.h"

namespace Kolvane {
namespace {

class SystemFormats : public test::NewDatabaseTest {};

// The format task rebuilds every system relation's format at the create's
// commit, so rows it rewrites there (RDB$RELATIONS, RDB$RELATION_FIELDS and
// RDB$FORMATS among them) carry numbers a fresh open has not loaded.  Every
// system relation still reads back the rows it had, before and after.
TEST_F(SystemFormats, FormatsRebuiltAtCreateAreReadAfterReopening) {
    ASSERT_EQ(create(), 0);
    TransactionRecord* transaction = harness_.start();
    ASSERT_NE(transaction, nullptr);
    for (const SystemRelation& table : SYSMETA_relations())
        DEFER_queue_named_work(transaction, WORK_UPDATE_FORMAT, table.name, 0);
    ASSERT_EQ(error_of([&] { TRN_commit(context(), transaction, false); }), 0) << status()[1];

    std::vector<std::string> names;
    std::vector<int32_t> counts;
    for (const SystemRelation& table : SYSMETA_relations()) {
        names.emplace_back(table.name);
        counts.push_back(count(table.name));
    }
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$FORMAT"}, "RDB$RELATION_NAME", "RDB$TYPES"), (test::Rows{{"1"}}));

    ASSERT_EQ(reopen(), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        int32_t rows = -2;
        EXPECT_EQ(error_of([&] { rows = count(names[i]); }), 0);
        EXPECT_EQ(rows, counts[i]);
    }
    EXPECT_EQ(select("RDB$RELATIONS", {"RDB$FORMAT"}, "RDB$RELATION_NAME", "RDB$TYPES"), (test::Rows{{"1"}}));
}

}  // namespace
}  // namespace Kolvane
