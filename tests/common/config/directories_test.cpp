// directories_test.cpp: the root, lock and message prefixes from the
// environment, the root source and the program's place; overrides; joins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/config/directories.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

// Checks how the directory prefixes are found, kept, overridden and put in front of file names. A
// lookup takes the environment first, then the registered root source, then a fallback, and keeps
// what it found. A test that changes the environment or the source after a lookup therefore has to
// call DIR_reset_for_tests before the change shows. The helpers give each call a buffer of
// KO_PATH_LENGTH and hand back a string that can be compared.
std::string in_root(const char* name) {
    char path[KO_PATH_LENGTH];
    vtd__path_in_root(path, name);
    return path;
}

std::string in_lock_dir(const char* name) {
    char path[KO_PATH_LENGTH];
    vtd__path_in_lock_dir(path, name);
    return path;
}

std::string in_msg_dir(const char* name) {
    char path[KO_PATH_LENGTH];
    vtd__path_in_msg_dir(path, name);
    return path;
}

// Kept outside the tests because the source is a plain function without arguments; a test sets the
// answer here before the first lookup.
std::string configured_root;
std::string from_configuration() { return configured_root; }

// Starts each test with no directory variables, no root source and no kept prefixes, and leaves
// the same module state behind with the environment restored.
class Directories : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"KOLVANE", "KOLVANE_LOCK", "KOLVANE_MSG"})
            env_.unset(name);
        DIR_set_root_directory_source(nullptr);
        // Comes last, so that nothing found under the old variables or the old source is kept.
        DIR_reset_for_tests();
    }
    void TearDown() override {
        env_.restore();
        DIR_set_root_directory_source(nullptr);
        DIR_reset_for_tests();
    }
    Kolvane::test::ScopedEnv env_;
};

TEST_F(Directories, RootFromKolvaneWithOrWithoutSeparator) {
    // The four spellings all end up as the prefix "/k/": backslashes are turned and a missing
    // separator is added.
    for (const char* root : {"/k", "/k/", "\\k\\", "\\k"}) {
        SCOPED_TRACE(root);
        ::setenv("KOLVANE", root, 1);
        DIR_reset_for_tests();
        EXPECT_EQ(in_root("kolvane.log"), "/k/kolvane.log");
        // With no lock or message variable set, both prefixes follow the root.
        EXPECT_EQ(in_lock_dir("x.lck"), "/k/x.lck");
        EXPECT_EQ(in_msg_dir("kolvane.msg"), "/k/kolvane.msg");
    }
}

TEST_F(Directories, LockAndMessagePrefixesStandApart) {
    ::setenv("KOLVANE", "/k", 1);
    ::setenv("KOLVANE_LOCK", "/locks", 1);
    // No reset is needed yet, since this is the first lookup after SetUp.
    EXPECT_EQ(in_lock_dir("db.lck"), "/locks/db.lck");
    EXPECT_EQ(in_root("kolvane.log"), "/k/kolvane.log");
    EXPECT_EQ(in_msg_dir("kolvane.msg"), "/k/kolvane.msg");

    ::unsetenv("KOLVANE_LOCK");
    ::setenv("KOLVANE_MSG", "/msgs/", 1);
    // Without this the lock prefix would still be "/locks/".
    DIR_reset_for_tests();
    EXPECT_EQ(in_lock_dir("db.lck"), "/k/db.lck");
    EXPECT_EQ(in_msg_dir("intl/de_DE.msg"), "/msgs/intl/de_DE.msg");
}

TEST_F(Directories, PrefixesAreFoundOnce) {
    ::setenv("KOLVANE", "/first", 1);
    EXPECT_EQ(in_root("a"), "/first/a");
    ::setenv("KOLVANE", "/second", 1);
    EXPECT_EQ(in_root("a"), "/first/a");
    DIR_reset_for_tests();
    EXPECT_EQ(in_root("a"), "/second/a");
}

TEST_F(Directories, RootComputedFromTheProgramsPlace) {
    // The tests run from <build>/bin/, so the root is <build>/.
    const std::string root = DIR_program_root();
    ASSERT_FALSE(root.empty());
    // The closing separator is what lets the checks below append the name directly.
    EXPECT_EQ(root.back(), '/');
    EXPECT_TRUE(fs::equivalent(root, KO_TEST_BINARY_DIR));
    EXPECT_EQ(in_root("kolvane.log"), root + "kolvane.log");
    EXPECT_EQ(in_msg_dir("kolvane.msg"), root + "kolvane.msg");
}

TEST_F(Directories, RootSourceBeforeTheDefaults) {
    DIR_set_root_directory_source(from_configuration);
    configured_root = "/configured/";
    EXPECT_EQ(in_root("kolvane.log"), "/configured/kolvane.log");
    EXPECT_EQ(in_lock_dir("x"), "/configured/x");

    // KOLVANE wins over the source.
    ::setenv("KOLVANE", "/env", 1);
    DIR_reset_for_tests();
    EXPECT_EQ(in_root("kolvane.log"), "/env/kolvane.log");

    // An empty answer falls back to the built-in default.
    ::unsetenv("KOLVANE");
    configured_root = "";
    DIR_reset_for_tests();
    EXPECT_EQ(in_root("kolvane.log"), std::string(DIR_default_root) + "kolvane.log");
}

TEST_F(Directories, OverlongConfiguredRootIsCut) {
    DIR_set_root_directory_source(from_configuration);
    // 301 characters, more than a path buffer holds.
    configured_root = "/" + std::string(300, 'r');
    // Capturing has to start before the lookup, because the complaint is written while the prefix
    // is being found.
    testing::internal::CaptureStderr();
    const std::string path = in_root("kolvane.log");
    const std::string complaint = testing::internal::GetCapturedStderr();
    EXPECT_NE(complaint.find("qv_prefix path size too large - truncated"), std::string::npos);
    EXPECT_EQ(DIR_prefix(DIR_root), configured_root.substr(0, KO_PATH_LENGTH - 1));
    // The cut prefix fills the buffer up to its terminating null, so nothing of the file name
    // fits.
    EXPECT_EQ(path, configured_root.substr(0, KO_PATH_LENGTH - 1));
}

// A source that asks for a directory itself (as a configuration reader that
// logs would) gets an answer instead of a deadlock or endless recursion.
std::string nested_answer;
std::string asking_source() {
    char path[KO_PATH_LENGTH];
    vtd__path_in_root(path, "nested");
    nested_answer = path;
    return "/from-source/";
}

TEST_F(Directories, SourceMayAskForDirectories) {
    DIR_set_root_directory_source(asking_source);
    EXPECT_EQ(in_root("kolvane.log"), "/from-source/kolvane.log");
    // While the source is still running, the inner request is answered from the program's place;
    // the source's own answer is used once it returns.
    EXPECT_EQ(nested_answer, DIR_program_root() + "nested");
}

TEST_F(Directories, OverridesReplaceOnePrefix) {
    ::setenv("KOLVANE", "/k", 1);
    // A null prefix means that the call is refused and the prefix stays as it was. The empty root
    // text is different: it returns -1 and still leaves the prefix empty.
    struct Case {
        int kind;
        const char* text;
        int result;
        const char* prefix;
    };
    const Case cases[] = {
        {DIR_lock, "/over/lock trailing words", 0, "/over/lock"},
        {DIR_message, "/m\r\n", 0, "/m"},
        {DIR_message, " /lead", 0, " /lead"},  // the first character is always taken
        {DIR_root, "\\win\\style", 0, "/win/style"},
        {DIR_root, "", -1, ""},
        {3, "/x", -1, nullptr},
        {-1, "/x", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DIR_reset_for_tests();
        // Read after the reset and before the override, as the value a refused kind must keep.
        const std::string before = DIR_prefix(c.kind);
        EXPECT_EQ(vtd__set_directory_override(c.kind, c.text), c.result);
        EXPECT_EQ(DIR_prefix(c.kind), c.prefix ? std::string(c.prefix) : before);
        // Overriding the lock or message prefix must not move the root.
        if (c.kind != DIR_root) {
            EXPECT_EQ(in_root("kolvane.log"), "/k/kolvane.log");
        }
    }

    // An override stays through later environment changes; a long one is cut.
    DIR_reset_for_tests();
    const std::string long_text = "/" + std::string(400, 'o');
    // A cut text still counts as taken: the result is 0 although 401 characters were given.
    EXPECT_EQ(vtd__set_directory_override(DIR_root, long_text.c_str()), 0);
    EXPECT_EQ(DIR_prefix(DIR_root), long_text.substr(0, KO_PATH_LENGTH - 1));
    EXPECT_EQ(in_root("kolvane.log"), long_text.substr(0, KO_PATH_LENGTH - 1));

    // An empty prefix leaves names relative rather than putting them at "/".
    vtd__set_directory_override(DIR_root, "");
    EXPECT_EQ(in_root("kolvane.log"), "kolvane.log");
}

TEST_F(Directories, JoinStaysWithinThePathLength) {
    struct Case {
        std::string directory, name, joined;
    };
    const std::string d258(258, 'd');
    const std::string d259(259, 'd');
    // A separator is added only if the directory does not end with "/" or "\", and backslashes are
    // turned in the name but not in the directory. The joined path holds at most 259 characters:
    // 258 leave room for the separator alone, and "/a/" leaves 256 for the name.
    const Case cases[] = {
        {"/a", "b", "/a/b"},
        {"/a/", "b", "/a/b"},
        {"/a\\", "b", "/a\\b"},
        {"/a", "intl\\x.msg", "/a/intl/x.msg"},
        {"", "name", "name"},
        {d258, "xyz", d258 + "/"},
        {d259, "xyz", d259},
        {"/a", std::string(300, 'n'), "/a/" + std::string(256, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory.substr(0, 20) + " + " + c.name.substr(0, 20));
        char buffer[KO_PATH_LENGTH];
        c.directory.copy(buffer, c.directory.size());
        // std::string::copy writes no terminating null.
        buffer[c.directory.size()] = '\0';
        vtd__join_path(buffer, c.name.c_str());
        EXPECT_EQ(std::string(buffer), c.joined);
    }
}

}  // namespace
