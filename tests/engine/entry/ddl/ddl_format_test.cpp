// ddl_format_test.cpp: the DYN string as the executor reads it: the version
// byte, verbs without a row, values at and past their bounds.
#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {
namespace {

class DdlFormatTest : public DdlTest {};

TEST_F(DdlFormatTest, WrongVersionIsRefused) {
    std::vector<uint8_t> dyn = Dyn().begin().end().bytes();
    dyn[0] = 2;
    EXPECT_EQ(ddl(dyn), qel_wrodynver);
}

TEST_F(DdlFormatTest, VerbWithoutRowIsMessage2) {
    EXPECT_EQ(ddl(Dyn().begin().code(vtd__dyn_if).end()), qel_no_meta_update);
    EXPECT_TRUE(ddl_failed_with(2)) << status_text();
}

}  // namespace
}  // namespace Kolvane::test
