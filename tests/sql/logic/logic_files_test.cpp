// logic_files_test.cpp: every SQL data file of tests/sql/data/logic run on a
// fresh database, straight and with a restart before each query; and the
// runner's reports of a difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sql/base/records.h"
#include "tests/dispatch/api/api_root.h"
#include "tests/sql/logic/logic_file.h"
#include "tests/sql/logic/logic_runner.h"

namespace Kolvane::test {
namespace {

namespace fs = std::filesystem;

fs::path logic_folder() { return fs::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/logic"; }

// A directory is listed in no fixed order, so the names are sorted to keep the order of the tests
// the same from run to run.
std::vector<std::string> logic_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logic_folder())) {
        if (entry.path().extension() == ".test")
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_text(const fs::path& path) {
    // Read as binary so that the text reaches the reader byte for byte on each platform; the
    // reader cuts carriage returns itself.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The layer stopped after each test, as the SQL layer's other tests leave it.
class LogicTest : public ::testing::Test {
protected:
    // The destructor's body runs before the members are destroyed, so the SQL layer is stopped
    // while root_ still exists. A test that never started the layer has nothing to stop.
    ~LogicTest() override {
        if (DSQL_layer_started())
            DSQL_shutdown();
    }
    ApiRoot root_;
};

// ---- the files ----

struct FileRun {
    std::string file;
    bool restart;
};

// gtest finds this by its name and uses it to show the parameter in messages, instead of the bytes
// of the struct.
void PrintTo(const FileRun& run, std::ostream* out) { *out << run.file << (run.restart ? " restarted" : ""); }

class LogicFileTest : public LogicTest, public ::testing::WithParamInterface<FileRun> {};

TEST_P(LogicFileTest, GivesItsResults) {
    const FileRun& run = GetParam();
    std::string difference;
    {
        // The inner block ends the runner's life, and with it its cursors, transaction and
        // attachment, before the result is judged and before the fixture stops the SQL layer.
        LogicRunner runner(root_, "logic.kdb");
        difference = runner.run_text(run.file, read_text(logic_folder() / run.file), run.restart);
    }
    EXPECT_EQ(difference, "");
}

std::vector<FileRun> file_runs() {
    std::vector<FileRun> runs;
    // Each file gives two runs next to each other, the second with a restart before its queries.
    // Results that depend on state kept in memory show up as a difference between the two.
    for (const std::string& file : logic_files()) {
        runs.push_back({file, false});
        runs.push_back({file, true});
    }
    return runs;
}

std::string run_name(const ::testing::TestParamInfo<FileRun>& info) {
    // Cuts the five characters of ".test", which logic_files() has made sure of. gtest takes only
    // letters, digits and '_' in a name, so "order-by.test" becomes order_by and
    // order_by_restarted. Names must also be unique, so two files may not differ in punctuation
    // alone.
    std::string name = info.param.file.substr(0, info.param.file.size() - 5);
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name + (info.param.restart ? "_restarted" : "");
}

// The folder is read when gtest registers the tests, so a new data file is picked up without a
// change here.
INSTANTIATE_TEST_SUITE_P(Files, LogicFileTest, ::testing::ValuesIn(file_runs()), run_name);

// ---- the runner's reports ----

TEST_F(LogicTest, ReportsTheFileAndLineOfTheFirstDifference) {
    const std::string text =
        "ddl\nCREATE TABLE T (A INTEGER, B VARCHAR(5))\n\n"
        "statement ok\nINSERT INTO T VALUES (1, 'x')\n\n"
        "query IT\nSELECT A, B FROM T\n----\n1\nx\n\n"
        "query IT\nSELECT A, B FROM T\n----\n2\nx\n\n"
        "query I\nSELECT A FROM T\n----\n7\n";
    LogicRunner runner(root_, "report.kdb");
    const std::string difference = runner.run_text("sample.test", text, false);
    // rfind with position 0 matches only at the start, so this checks the beginning and leaves the
    // listed values after it free.
    EXPECT_EQ(difference.rfind("sample.test:13: the query's values differ", 0), 0u) << difference;
}

TEST_F(LogicTest, ReportsAWrongErrorCodeAndAColumnClass) {
    const struct {
        const char* text;
        const char* starts;
    } cases[] = {
        {"statement error -204\nINSERT INTO T VALUES (1)\n", "f.test:4: the statement succeeded"},
        {"statement error 335540000\nINSERT INTO NOWHERE VALUES (1)\n", "f.test:4: expected error 335540000, got"},
        {"statement ok\nINSERT INTO NOWHERE VALUES (1)\n", "f.test:4: the statement failed"},
        {"query T\nSELECT A FROM T\n----\n", "f.test:4: column 1 is of class I"},
        {"query II\nSELECT A FROM T\n----\n", "f.test:4: 1 columns, the record says 2"},
        {"fetch C I\n", "f.test:4: no cursor C"},
        {"cursor C\nSELECT A FROM T\n", "f.test:4: a cursor needs the file's transaction"},
        {"connect ALICE wrong\n", "f.test:4: the login was refused"},
        {"statement ok\nSET TRANSACTION\n\nconnect ALICE secret\n", "f.test:7: connect inside a transaction"},
        {"statement ok\nSET TRANSACTION\n\nstatement ok\nCREATE DATABASE '{root}/other.kdb'\n",
         "f.test:7: CREATE DATABASE inside a transaction"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A database of its own for each case, codes0.kdb and so on, lets every one of them create
        // T afresh.
        LogicRunner runner(root_, "codes" + std::to_string(n++) + ".kdb");
        const std::string text = std::string("ddl\nCREATE TABLE T (A INTEGER)\n\n") + c.text;
        const std::string difference = runner.run_text("f.test", text, false);
        EXPECT_EQ(difference.rfind(c.starts, 0), 0u) << difference;
    }
}

}  // namespace
}  // namespace Kolvane::test
