// external_functions_test.cpp: external functions declared in SQL and
// called from SQL, in the test module of tests/modules, with the module's
// folder allowed by the configuration.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "sql/base/records.h"
#include "tests/dispatch/api/api_root.h"
#include "tests/sql/logic/logic_runner.h"

namespace Kolvane::test {
namespace {

// The one folder UdfAccess names below, so the declarations can give MODULE_NAME 'ko_test_udf'
// without a path.
const std::string kModulesFolder = std::string(KO_TEST_BINARY_DIR) + "/tests/modules";

class ExternalFunctionsTest : public ::testing::Test {
protected:
    ExternalFunctionsTest() {
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before the reload reads it.
        std::ofstream(root_.path("kolvane.conf"))
            << "RootDirectory = " << root_.path("") << "\nUdfAccess = Restrict " << kModulesFolder << "\n";
        CONF_reload_for_tests(root_.path("kolvane.conf").c_str());
        // The directory list is one object shared by the process; entries read under an earlier
        // configuration must go before a function is looked up.
        UdfDirectoryList::instance().drop_entries();
    }
    ~ExternalFunctionsTest() override {
        if (DSQL_layer_started())
            DSQL_shutdown();
        // Dropped again so that this test's folder does not carry over to later tests in the
        // process.
        UdfDirectoryList::instance().drop_entries();
    }
    ApiRoot root_;
};

TEST_F(ExternalFunctionsTest, DeclaredFunctionsAnswerFromTheModule) {
    // The three declarations return in different ways: by value, by the default mechanism, and in
    // a buffer released through FREE_IT. With the single row (41, 'quiet'), INC gives 42, so the
    // COUNT that filters on it finds 1.
    const std::string text =
        "statement ok\n"
        "DECLARE EXTERNAL FUNCTION INC INTEGER RETURNS INTEGER BY VALUE ENTRY_POINT 'ko_ref_int' "
        "MODULE_NAME 'ko_test_udf'\n\n"
        "statement ok\n"
        "DECLARE EXTERNAL FUNCTION HALF_UP DOUBLE PRECISION RETURNS DOUBLE PRECISION "
        "ENTRY_POINT 'ko_ref_double_result' MODULE_NAME 'ko_test_udf'\n\n"
        "statement ok\n"
        "DECLARE EXTERNAL FUNCTION SHOUT CSTRING(20) RETURNS CSTRING(20) FREE_IT "
        "ENTRY_POINT 'ko_upper_malloc' MODULE_NAME 'ko_test_udf'\n\n"
        "statement ok\n"
        "CREATE TABLE T (A INTEGER, S VARCHAR(10))\n\n"
        "statement ok\n"
        "INSERT INTO T VALUES (41, 'quiet')\n\n"
        "query IRT\n"
        "SELECT INC(A), HALF_UP(2), SHOUT(S) FROM T\n"
        "----\n42\n2.500\nQUIET\n\n"
        "query I\n"
        "SELECT COUNT(*) FROM T WHERE INC(A) = 42\n"
        "----\n1\n\n"
        // Dropped, the function is no longer known to a new statement.
        "statement ok\n"
        "DROP EXTERNAL FUNCTION INC\n\n"
        "statement error -804\n"
        "SELECT INC(A) FROM T\n";
    std::string difference;
    {
        // The block destroys the runner before the fixture's destructor stops the SQL layer.
        LogicRunner runner(root_, "functions.kdb");
        difference = runner.run_text("functions", text, false);
    }
    EXPECT_EQ(difference, "");
}

}  // namespace
}  // namespace Kolvane::test
