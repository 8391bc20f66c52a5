// platform_dir_test.cpp: the platform root and its run/ folders, and the
// KO_PLATFORM_FAIL list.
#include "platform/platform_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
namespace plat = Kolvane::plat;

// The cases change both variables at will; the fixture puts them back.
class PlatformDirTest : public ::testing::Test {
protected:
    // The tests change these variables with plain setenv and unsetenv, so both pass through env_
    // first. Clearing them also keeps values inherited from the shell out of the results.
    void SetUp() override {
        env_.unset("KO_PLATFORM_DIR");
        env_.unset("KO_PLATFORM_FAIL");
    }
    Kolvane::test::ScratchDir dir_{"platdir"};
    Kolvane::test::ScopedEnv env_;
};

TEST_F(PlatformDirTest, RootFromTheEnvironment) {
    unsetenv("KO_PLATFORM_DIR");
    EXPECT_EQ(plat::platform_dir(), "/var/lib/kolvane/");
    setenv("KO_PLATFORM_DIR", "", 1);
    // An empty value counts as not set; taken literally it would put the root at "/".
    EXPECT_EQ(plat::platform_dir(), "/var/lib/kolvane/");
    setenv("KO_PLATFORM_DIR", "\\x\\y", 1);
    EXPECT_EQ(plat::platform_dir(), "/x/y/");
    EXPECT_EQ(plat::platform_path("registry"), "/x/y/registry");
}

TEST_F(PlatformDirTest, RunFoldersAreMadeWithMode0770) {
    const fs::path root = dir_.path() / "root";
    setenv("KO_PLATFORM_DIR", root.c_str(), 1);
    // Under this mask a plain mkdir with 0770 would give only 0700, since the group bits are
    // stripped. Finding 0770 below shows that the mode does not depend on the caller's umask.
    const mode_t old_mask = ::umask(077);
    plat::OsError error;
    const std::string obj = plat::ensure_run_dir("obj", &error);
    ::umask(old_mask);
    EXPECT_EQ(obj, (root / "run" / "obj").string() + "/");
    // The root did not exist either, so all three levels are created by the one call and must have
    // the same mode.
    for (const fs::path& folder : {root, root / "run", root / "run" / "obj"})
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_all)
            << folder;
    // A null name asks for the run folder itself.
    EXPECT_EQ(plat::ensure_run_dir(nullptr, &error), (root / "run").string() + "/");
    // Joined to the run folder, "../x" would lead to root/x, outside it.
    EXPECT_EQ(plat::ensure_run_dir("../x", &error), "");
    EXPECT_EQ(error.cond, plat::Cond::invalid);
}

TEST_F(PlatformDirTest, ALinkInPlaceOfARunFolderIsRefused) {
    setenv("KO_PLATFORM_DIR", dir_.path().c_str(), 1);
    fs::create_directories(dir_ / "elsewhere");
    // The link leads to a real, writable directory, so creating proc through it would succeed if
    // links were followed; the last check confirms that nothing was made there.
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "run");
    plat::OsError error;
    EXPECT_EQ(plat::ensure_run_dir("proc", &error), "");
    EXPECT_EQ(error.cond, plat::Cond::invalid);
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere/proc"));
}

TEST_F(PlatformDirTest, FailList) {
    unsetenv("KO_PLATFORM_FAIL");
    EXPECT_FALSE(plat::test_fail("evlog_open"));
    // Blanks around a name are ignored, so the middle entry matches.
    setenv("KO_PLATFORM_FAIL", "a, evlog_open ,b", 1);
    EXPECT_TRUE(plat::test_fail("evlog_open"));
    EXPECT_TRUE(plat::test_fail("a"));
    EXPECT_TRUE(plat::test_fail("b"));
    // Names are compared whole: "evlog" is only the beginning of a listed entry.
    EXPECT_FALSE(plat::test_fail("evlog"));
    EXPECT_FALSE(plat::test_fail(""));
}

}  // namespace
