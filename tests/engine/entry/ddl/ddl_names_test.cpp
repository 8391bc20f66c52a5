// ddl_names_test.cpp: generated names rise, skip what a row already
// carries, share a generator between primary and foreign keys and are not
// given out again after a rollback; the highest column position.
#include "engine/entry/ddl/ddl_names.h"

#include "tests/engine/entry/ddl/ddl_fixture.h"

namespace Kolvane::test {
namespace {

// Calls the name routines directly and compares the numbers in the names they return. make() runs
// a routine and checks that it raised no error, and number_after() takes the number off the name.
// Numbers are compared only with earlier ones from the same test, so no test depends on where a
// generator starts, but the order of the calls matters.
class DdlNamesTest : public DdlTest {
protected:
    // "INTEG_12" with prefix "INTEG_" gives 12. A wrong prefix is reported without stopping, and
    // std::stoll then throws if no number follows. This also guards the bare prefix "RDB$":
    // "RDB$PRIMARY5" begins with it, but "PRIMARY5" is no number.
    static int64_t number_after(const std::string& name, std::string_view prefix) {
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        return std::stoll(name.substr(prefix.size()));
    }
    // The name stays empty when the routine fails.
    std::string make(const std::function<std::string()>& routine) {
        std::string name;
        EXPECT_EQ(error_of([&] { name = routine(); }), 0) << status_text();
        return name;
    }
};

// If the first two names are INTEG_5 and INTEG_6, the user's row takes INTEG_7 and the next name
// must be INTEG_8, which is second + 2.
TEST_F(DdlNamesTest, ConstraintNamesRiseAndSkipOneAUserTook) {
    const int64_t first = number_after(make([&] { return DYN_make_constraint_name(context()); }), "INTEG_");
    const int64_t second = number_after(make([&] { return DYN_make_constraint_name(context()); }), "INTEG_");
    EXPECT_EQ(second, first + 1);
    // A user named a constraint as the next one would be.
    ASSERT_EQ(put_row("RDB$RELATION_CONSTRAINTS", {{"RDB$CONSTRAINT_NAME", "INTEG_" + std::to_string(second + 1)},
                                                   {"RDB$CONSTRAINT_TYPE", "UNIQUE"},
                                                   {"RDB$RELATION_NAME", "RDB$ROLES"}}),
              0)
        << status_text();
    EXPECT_EQ(number_after(make([&] { return DYN_make_constraint_name(context()); }), "INTEG_"), second + 2);
}

// With one generator behind the three kinds of index, a primary key numbered 3 is followed by
// foreign key 4 and ordinary index 5.
TEST_F(DdlNamesTest, KeyIndicesShareOneGeneratorAndDomainsHaveTheirOwn) {
    const int64_t primary =
        number_after(make([&] { return DYN_make_index_name(context(), kDynPrimaryKeyIndex); }), "RDB$PRIMARY");
    const int64_t foreign =
        number_after(make([&] { return DYN_make_index_name(context(), kDynForeignKeyIndex); }), "RDB$FOREIGN");
    const int64_t other = number_after(make([&] { return DYN_make_index_name(context(), 'x'); }), "RDB$");
    EXPECT_EQ(foreign, primary + 1);
    EXPECT_EQ(other, foreign + 1);
    const std::string domain = make([&] { return DYN_make_domain_name(context()); });
    EXPECT_EQ(domain.rfind("RDB$", 0), 0u);
    const std::string trigger = make([&] { return DYN_make_trigger_name(context()); });
    EXPECT_EQ(trigger.rfind("CHECK_", 0), 0u);
}

// A number once drawn is used up: after INTEG_5 and the rollback comes INTEG_6, and the gap
// remains.
TEST_F(DdlNamesTest, ANameGivenOutBeforeARollbackIsNotGivenAgain) {
    TransactionRecord* transaction = harness_.start();
    const int64_t before = number_after(make([&] { return DYN_make_constraint_name(context()); }), "INTEG_");
    ASSERT_EQ(error_of([&] { TRN_rollback(context(), transaction, false); }), 0);
    EXPECT_EQ(number_after(make([&] { return DYN_make_constraint_name(context()); }), "INTEG_"), before + 1);
}

TEST_F(DdlNamesTest, TheHighestPositionPassesMissingOnesAndIsMinusOneForNone) {
    auto highest = [&](std::string_view relation) {
        // Starts at -2 so that an answer of -1 can be told from a position that was never set.
        int32_t position = -2;
        EXPECT_EQ(error_of([&] { position = DYN_highest_field_position(context(), relation); }), 0) << status_text();
        return position;
    };
    EXPECT_EQ(highest("NO_COLUMNS"), -1);
    ASSERT_EQ(put_row("RDB$RELATION_FIELDS", {{"RDB$RELATION_NAME", "T"}, {"RDB$FIELD_NAME", "UNPLACED"}}), 0)
        << status_text();
    EXPECT_EQ(highest("T"), -1);
    // Stored out of order and with gaps, beside UNPLACED, whose position is null. The answer must
    // be the largest value, 4, not the number of placed columns, 3.
    for (int32_t position : {3, 0, 4})
        ASSERT_EQ(put_row("RDB$RELATION_FIELDS", {{"RDB$RELATION_NAME", "T"},
                                                  {"RDB$FIELD_NAME", "C" + std::to_string(position)},
                                                  {"RDB$FIELD_POSITION", position}}),
                  0)
            << status_text();
    EXPECT_EQ(highest("T"), 4);
}

}  // namespace
}  // namespace Kolvane::test
