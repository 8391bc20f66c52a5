// attach_database_test.cpp: databases created and attached from parameter
// blocks through the entries, the checks of what a block may ask, and
// detach.
#include "engine/entry/attach/attach_database.h"

#include <gtest/gtest.h>

#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane {
namespace {

using test::Dpb;

class AttachDatabase : public test::AttachTest {};

TEST_F(AttachDatabase, CreateDetachAttachDetach) {
    EngineHandle db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    EXPECT_NE(db, 0u);
    EXPECT_EQ(detach(&db), 0) << status_text();
    EXPECT_EQ(db, 0u);
    EXPECT_EQ(ENG_first_database(), nullptr);
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &db), 0) << status_text();
    EXPECT_EQ(detach(&db), 0) << status_text();
    EXPECT_EQ(ENG_first_database(), nullptr);
}

}  // namespace
}  // namespace Kolvane
