// process_test.cpp: program exit leaves its code in run/proc/<pid>; entry
// removes a record left by an earlier process of the same id.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace plat = Kolvane::plat;

const std::string probe = std::string(KO_TEST_BINARY_DIR) + "/bin/config_probe";

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { env_.set("KO_PLATFORM_DIR", dir_.path()); }
    // Runs the probe (KO_PLATFORM_DIR is inherited) -> {pid, exit code}.
    std::pair<pid_t, int> run(std::vector<std::string> args) {
        args.insert(args.begin(), probe);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }
    Kolvane::test::ScratchDir dir_{"process"};
    Kolvane::test::ScopedEnv env_;
};

TEST_F(ProcessTest, ExitRecordsTheCodeAsTheParentSeesIt) {
    for (const auto& [given, seen] : {std::pair{"0", 0}, {"3", 3}, {"300", 44}}) {
        const auto [pid, code] = run({"--exit", given});
        EXPECT_EQ(code, seen) << given;
        int recorded = -1;
        plat::OsError error;
        ASSERT_TRUE(plat::process::read_exit_record(pid, &recorded, &error)) << given;
        EXPECT_EQ(recorded, seen);
        EXPECT_EQ(plat::process::exit_record_path(pid), dir_ / ("run/proc/" + std::to_string(pid)));
    }
    EXPECT_EQ(fs::status(dir_ / "run/proc").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_all);
    for (const auto& entry : fs::directory_iterator(dir_ / "run/proc"))
        EXPECT_EQ(entry.path().extension(), "") << entry.path();  // no temporary left
}

TEST_F(ProcessTest, NoRecordForAnotherEndAndStaleRecordsAreRemoved) {
    plat::OsError error;
    int code = 0;
    EXPECT_FALSE(plat::process::read_exit_record(::getpid() + 100000, &code, &error));
    EXPECT_EQ(error.cond, plat::Cond::not_found);

    // A child leaves a record under its own id, then becomes the probe, which
    // ends without one: the stale record must be gone.
    fs::create_directories(dir_ / "run/proc");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ofstream(dir_ / ("run/proc/" + std::to_string(::getpid()))) << "7\n";
        ::execl(probe.c_str(), probe.c_str(), "--end-without-record", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(plat::process::read_exit_record(child, &code, &error));
    EXPECT_EQ(error.cond, plat::Cond::not_found);
}

}  // namespace
