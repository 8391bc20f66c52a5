// companions_probe_test.cpp: a C program linked with the client library
// alone finds the API companions in it and gets their answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qvapi.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

TEST(CompanionsProbe, TheClientLibraryCarriesTheCompanions) {
    test::ScratchDir dir("companions");
    test::ScopedEnv env;
    env.set("KOLVANE", dir.str());
    env.set("KOLVANE_LOCK", dir.str());
    env.set("KO_PLATFORM_DIR", (dir.path() / "platform").string());
    env.set("QEL_MSGS", std::string(KO_TEST_BINARY_DIR) + "/kolvane.msg");
    const std::string command = std::string(KO_TEST_BINARY_DIR) + "/bin/companions_probe 2>/dev/null";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256];
    while (std::fgets(line, sizeof line, pipe))
        output += line;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    const std::string bad_db = std::to_string(qel_bad_db_handle);
    EXPECT_EQ(output, "events 14 1 2\ntwin " + bad_db + "\ncall " + bad_db + "\nuser " +
                          std::to_string(qel_usrname_too_long) + "\nsummary 0 -1\n");
}

}  // namespace
}  // namespace Kolvane
