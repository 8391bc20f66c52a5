// koclient_test.cpp: a C program linked with the client library alone gets
// the dispatcher's answers, and its create reaches the engine in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "qvapi.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

// The program's output, or empty when it could not run.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char line[256];
    while (std::fgets(line, sizeof line, pipe))
        output += line;
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
}

TEST(KoclientProbe, AProgramOnTheClientLibraryReachesTheDispatcherAndTheEngine) {
    // The program finds its configuration in the folder above its own, so
    // it runs from a copy in the scratch root.
    test::ScratchDir dir("koclient");
    std::filesystem::create_directory(dir.path() / "bin");
    std::filesystem::copy_file(std::string(KO_TEST_BINARY_DIR) + "/bin/koclient_probe",
                               dir.path() / "bin" / "koclient_probe");
    test::ScopedEnv env;
    env.set("KOLVANE", dir.str());
    env.set("KOLVANE_LOCK", dir.str());
    env.set("KO_PLATFORM_DIR", (dir.path() / "platform").string());
    env.set("QEL_MSGS", std::string(KO_TEST_BINARY_DIR) + "/kolvane.msg");
    test::write_file(dir.path() / "kolvane.conf", "RootDirectory = " + dir.str() + "\n");
    const std::string file = dir.str() + "probe.kdb";
    const std::string output = run((dir.path() / "bin" / "koclient_probe").string() + " " + file);
    // No login: the engine refuses the create (not "unavailable", which
    // would mean that no implementation was reached), and no file is left.
    const std::string create = output.substr(output.find("create ") + 7, 9);
    EXPECT_EQ(output.substr(0, output.find("create ")), "blank " + std::to_string(qel_bad_db_format) + "\nforged " +
                                                            std::to_string(qel_bad_db_handle) + "\ndetach " +
                                                            std::to_string(qel_bad_db_handle) + "\n");
    EXPECT_NE(create, std::to_string(qel_unavailable)) << output;
    EXPECT_NE(create.substr(0, 1), "0") << output;
    EXPECT_NE(output.find("handle 0\n"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace Kolvane
