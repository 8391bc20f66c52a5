// host_path_test.cpp: the platform's host queries (computer and user name),
// program and directory paths, and error conditions and texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/host.h"
#include "platform/path.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane::plat;

namespace {

// Checks the answers about the host, the path functions and the error mapping, comparing them with
// values obtained independently from gethostname, geteuid and std::filesystem. Environment
// overrides are set through ScopedEnv inside small blocks or loop bodies, so each ends before the
// next case begins. Directory results are expected to end in a slash, which lets the tests, like
// other callers, append a name directly.
std::string host_name() {
    // The zeroed array and the length one short of its size guarantee a terminator even if the
    // name is truncated, which gethostname does not promise.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

TEST(Host, ComputerNameOverride) {
    {
        Kolvane::test::ScopedEnv forced("KO_COMPUTER_NAME", "testbox");
        OsError error;
        EXPECT_EQ(computer_name(&error), "testbox");
        EXPECT_EQ(error.cond, Cond::none);
    }
    // Null and the empty string must both fall back to the real host name. The cast gives both
    // list elements the same type, without which the loop would not compile.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        Kolvane::test::ScopedEnv forced("KO_COMPUTER_NAME", unset);
        EXPECT_EQ(computer_name(nullptr), host_name());
    }
}

TEST(Host, UserAndAdministrator) {
    OsError error;
    const std::string user = user_name(&error);
    EXPECT_FALSE(user.empty()) << cond_name(error.cond);
    // The effective user id decides, not the real one, so a set-uid program is judged by the
    // rights it currently has.
    EXPECT_EQ(is_administrator(), ::geteuid() == 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(user, "root");
    }
}

TEST(Path, ProgramPath) {
    OsError error;
    const std::string program = program_path(&error);
    ASSERT_FALSE(program.empty()) << cond_name(error.cond);
    EXPECT_EQ(program[0], '/');
    // The expected name is fixed here and below, so renaming the test program means changing these
    // lines too.
    EXPECT_EQ(fs::path(program).filename(), "ko_platform_tests");
    // equivalent compares the files themselves, not the spelling, so a symbolic link in the build
    // path does no harm.
    EXPECT_TRUE(fs::equivalent(program, std::string(KO_TEST_BINARY_DIR) + "/bin/ko_platform_tests"));

    const std::string directory = program_directory(nullptr);
    EXPECT_EQ(directory.back(), '/');
    EXPECT_EQ(directory + "ko_platform_tests", program);
}

TEST(Path, CurrentAndTemporaryDirectories) {
    const std::string current = current_directory(nullptr);
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back(), '/');
    EXPECT_TRUE(fs::equivalent(current, fs::current_path()));

    {
        Kolvane::test::ScopedEnv tmp("TMPDIR", "/var/tmp");
        EXPECT_EQ(temp_directory(), "/var/tmp/");
    }
    {
        Kolvane::test::ScopedEnv tmp("TMPDIR", "\\scratch\\");
        // Backslashes become slashes, and a separator already at the end is not doubled.
        EXPECT_EQ(temp_directory(), "/scratch/");
    }
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        Kolvane::test::ScopedEnv tmp("TMPDIR", unset);
        EXPECT_EQ(temp_directory(), "/tmp/");
    }
}

TEST(Path, AbsolutePaths) {
    const std::string current = current_directory(nullptr);
    struct Case {
        std::string path, absolute;
    };
    // A trailing slash is kept, doubled slashes collapse, and ".." at the root stays at the root.
    // For "./x/../y" the dot is dropped, x is added and taken away again by "..", and y is
    // appended to the current directory.
    const Case cases[] = {
        {"/a/b/c", "/a/b/c"},
        {"/a//b/./c/", "/a/b/c/"},
        {"/a/b/../c", "/a/c"},
        {"/../..", "/"},
        {"\\a\\b", "/a/b"},
        {"x/y", current + "x/y"},
        {"./x/../y", current + "y"},
        {"/", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(absolute_path(c.path, nullptr), c.absolute);
    }
    OsError error;
    // An empty path is an error, not another way to write the current directory.
    EXPECT_EQ(absolute_path("", &error), "");
    EXPECT_EQ(error.cond, Cond::invalid);

    EXPECT_EQ(directory_of("/x/build/bin/prog"), "/x/build/bin/");
    EXPECT_EQ(directory_of("c\\d\\e"), "c/d/");
    // A name without a separator gives an empty string rather than "./", so directory plus file
    // name still yields the original.
    EXPECT_EQ(directory_of("plain"), "");
}

TEST(Error, ConditionsAndTexts) {
    struct Case {
        int sys;
        Cond cond;
    };
    // Several system errors may share one condition, as ENOENT and ENOTDIR do. EDOM stands for the
    // numbers without a condition of their own, which become other.
    const Case cases[] = {
        {0, Cond::none},           {ENOENT, Cond::not_found},     {ENOTDIR, Cond::not_found},
        {EEXIST, Cond::exists},    {EACCES, Cond::access_denied}, {EPERM, Cond::access_denied},
        {ENOMEM, Cond::no_memory}, {EINVAL, Cond::invalid},       {EAGAIN, Cond::busy},
        {EIO, Cond::io},           {ENOSPC, Cond::no_space},      {EMFILE, Cond::too_many},
        {EINTR, Cond::interrupted}, {EPIPE, Cond::broken},        {EDOM, Cond::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sys);
        EXPECT_EQ(cond_of(c.sys), c.cond) << cond_name(cond_of(c.sys));
        // The system number is kept beside the condition, because the mapping cannot be reversed.
        EXPECT_EQ(error_from(c.sys).sys, c.sys);
    }

    EXPECT_EQ(error_text(ENOENT), "No such file or directory");
    // An unknown number must still produce some text, so messages are never blank.
    EXPECT_FALSE(error_text(123456).empty());

    errno = EACCES;
    // errno is captured at once, since a later library call may overwrite it.
    const OsError last = last_error();
    EXPECT_EQ(last.cond, Cond::access_denied);
    EXPECT_EQ(last.sys, EACCES);

    // A failing call reports through its OsError.
    {
        Kolvane::test::ScopedEnv home("PWD", nullptr);
        OsError failed;
        // A failed chdir leaves the working directory as it was, so the path tests are not
        // disturbed.
        const int rc = ::chdir("/definitely/not/here");
        EXPECT_NE(rc, 0);
        set_last_error(&failed);
        EXPECT_EQ(failed.cond, Cond::not_found);
        set_last_error(nullptr);  // a null OsError is allowed
    }
}

}  // namespace
