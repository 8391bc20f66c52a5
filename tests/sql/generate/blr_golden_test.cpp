// blr_golden_test.cpp: the BLR of the statements in the data files of
// tests/sql/data/generate/*.txt, each compiled by the engine over the
// fixture's catalogue (generate_fixture.h gives the format).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tests/sql/generate/generate_fixture.h"

namespace Kolvane::test {
namespace {

namespace fs = std::filesystem;

fs::path data_folder() { return fs::path(KO_TEST_SOURCE_DIR) / "tests/sql/data/generate"; }


class GenerateFiles : public GenerateTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(GenerateFiles, WritesAndCompilesAsRecorded) {
    const fs::path file = data_folder() / GetParam();
    std::vector<SemanticCase> cases = read_cases(file);
    ASSERT_FALSE(cases.empty()) << file;
    const bool rewrite = std::getenv("KO_REWRITE_GOLDEN") != nullptr;
    for (SemanticCase& one : cases) {
        const std::string got = generate_text(one.text, one.dialect, old_structure(one));
        // Whatever the file says, a request the engine refuses is a fault
        // unless the case is marked as one the engine cannot take yet.
        if (!refusal_expected(one)) {
            EXPECT_EQ(got.find("compile failed"), std::string::npos) << one.text << "\n" << got;
        }
        if (rewrite)
            one.expected = got;
        else
            EXPECT_EQ(got, one.expected) << one.text;
    }
    if (rewrite)
        write_cases(file, cases);
}

INSTANTIATE_TEST_SUITE_P(Data, GenerateFiles, ::testing::ValuesIn(golden_files(data_folder())), [](const auto& info) {
    std::string name = info.param.substr(0, info.param.find('.'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace
}  // namespace Kolvane::test
