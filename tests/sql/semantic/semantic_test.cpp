// semantic_test.cpp: the semantic pass against the data files of
// tests/sql/data/semantic/*.txt over the fixture's catalogue, the IN list
// limit, and lookup failures that must not read as unknown names.
//
// A data file holds cases:
//   # a comment
//   % dialect 1            (optional: client dialect, 3 by default)
//   > SQL text             (more "> " lines continue the text)
//   the expected lines     (resolve_text's output) up to a blank line
// KO_REWRITE_GOLDEN=1 in the environment writes what the pass now gives
// back into the files (for review with git diff) instead of comparing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sql/base/sql_errors.h"
#include "tests/sql/semantic/semantic_fixture.h"

namespace Kolvane::test {
namespace {

namespace fs = std::filesystem;

struct SemanticCase {
    int dialect = 3;
    std::string header;  // the lines before the "> " lines
    std::string text;
    std::string expected;
};

std::vector<SemanticCase> read_cases(const fs::path& file) {
    std::ifstream in(file);
    std::vector<SemanticCase> cases;
    SemanticCase current;
    enum class Reading { header, text, expected } reading = Reading::header;
    auto finish = [&] {
        if (!current.text.empty())
            cases.push_back(current);
        current = SemanticCase{};
        reading = Reading::header;
    };
    std::string line;
    while (std::getline(in, line)) {
        const bool text_line = line.rfind("> ", 0) == 0;
        if (text_line && reading == Reading::expected)
            finish();
        if (text_line) {
            if (reading == Reading::text)
                current.text += "\n";
            current.text += line.substr(2);
            reading = Reading::text;
        } else if (reading == Reading::header) {
            current.header += line + "\n";
            if (line.rfind("% dialect ", 0) == 0)
                current.dialect = std::stoi(line.substr(10));
        } else if (line.empty()) {
            finish();
        } else {
            current.expected += line + "\n";
            reading = Reading::expected;
        }
    }
    finish();
    return cases;
}

void write_cases(const fs::path& file, const std::vector<SemanticCase>& cases) {
    std::ofstream out(file);
    for (const SemanticCase& one : cases) {
        out << one.header;
        size_t start = 0;
        while (start <= one.text.size()) {
            const size_t end = one.text.find('\n', start);
            out << "> " << one.text.substr(start, end - start) << "\n";
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        out << one.expected << "\n";
    }
}

class SemanticFiles : public ::testing::TestWithParam<std::string> {};

TEST_P(SemanticFiles, ResolvesAsRecorded) {
    const fs::path file = fs::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/semantic" / GetParam();
    std::vector<SemanticCase> cases = read_cases(file);
    ASSERT_FALSE(cases.empty()) << file;
    SqlLayerScope layer;
    SemanticCatalogue catalogue;
    const bool rewrite = std::getenv("KO_REWRITE_GOLDEN") != nullptr;
    for (SemanticCase& one : cases) {
        const std::string got = resolve_text(layer, one.text, one.dialect);
        if (rewrite)
            one.expected = got;
        else
            EXPECT_EQ(got, one.expected) << one.text;
    }
    if (rewrite)
        write_cases(file, cases);
}

// Every data file of the folder, in name order.
std::vector<std::string> data_files() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/semantic")) {
        if (entry.path().extension() == ".txt")
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(Data, SemanticFiles, ::testing::ValuesIn(data_files()),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

// The IN list limit: 1,500 values are expanded, one more is refused.
TEST(SemanticInList, ExpandsUpToTheLimit) {
    SqlLayerScope layer;
    SemanticCatalogue catalogue;
    struct Case {
        size_t values;
        bool accepted;
    };
    for (const Case& one : {Case{1, true}, Case{1500, true}, Case{1501, false}}) {
        std::string text = "SELECT A FROM T WHERE A IN (1";
        for (size_t i = 1; i < one.values; ++i)
            text += ", " + std::to_string(i + 1);
        text += ")";
        const std::string got = resolve_text(layer, text, 3);
        if (!one.accepted) {
            EXPECT_EQ(got, "ERROR[sqlerr -901 imp_exc " +
                               escaped("too many values (more than 1500) in member list to match against") + "]\n");
            continue;
        }
        // Left-nested in list order: the last value is the outermost right operand.
        const std::string last = "(eql T#0.A " + std::to_string(one.values) + (one.values > 1 ? "))" : ")");
        EXPECT_NE(got.find(last + " - - (list T#0.A)"), std::string::npos) << one.values;
        size_t ors = 0;
        for (size_t at = got.find("(or "); at != std::string::npos; at = got.find("(or ", at + 1))
            ++ors;
        EXPECT_EQ(ors, one.values - 1);
    }
}

// A lookup that fails for another reason than a missing name: the failure
// reaches the caller with its own code, never as "Table unknown".
SqlRelation* failing_relation(SqlStatement*, std::string_view) { DSQL_post_error(qel_lock_conflict); }
SqlProcedure* no_procedure(SqlStatement*, std::string_view) { return nullptr; }

TEST(SemanticLookups, FailureIsNotUnknown) {
    SqlLayerScope layer;
    const SqlCatalogLookups old =
        CATALOG_install_lookups({&failing_relation, &no_procedure, nullptr, nullptr, nullptr, nullptr});
    const std::string got = resolve_text(layer, "SELECT A FROM T", 3);
    CATALOG_install_lookups(old);
    EXPECT_EQ(got, "ERROR[lock_conflict]\n");
}

}  // namespace
}  // namespace Kolvane::test
