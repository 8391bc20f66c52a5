// registry_test.cpp: the registry file: values written and read back,
// case-blind names, hand-written files, bounded reads, concurrent writers
// and the file's mode.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
namespace plat = Kolvane::plat;
namespace reg = Kolvane::plat::registry;
// Hive used throughout these tests; in the file it appears as the HKLM at the start of a section
// name, as in [HKLM\SYSTEM\Other].
constexpr reg::Hive kHklm = reg::Hive::local_machine;
constexpr const char* kKey = "SOFTWARE\\KolvaneSQL\\Kolvane\\CurrentVersion";

// Gives a test its own scratch directory, with the registry kept in the file "registry" directly
// inside it. Tests can therefore check a result both through the registry calls and through the
// raw text on disk, and can plant a file before the first call.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { env_.set("KO_PLATFORM_DIR", dir_.path()); }
    std::string file_text() const { return dir_.read("registry"); }
    void write_raw(const std::string& text) const { dir_.write("registry", text); }

    // Folds both outcomes into one string so a single EXPECT_EQ can check either: the value on
    // success, or the condition's name in angle brackets on failure, such as "<not_found>". max is
    // passed on as the size limit, terminator included.
    std::string read(const char* k, const char* name, size_t max = 1024) {
        std::string value;
        plat::OsError error;
        if (!reg::read_text(kHklm, k, name, max, &value, &error))
            return std::string("<") + plat::cond_name(error.cond) + ">";
        return value;
    }

    // Declared before env_, so it is destroyed after it: the directory outlives the setting that
    // points to it.
    Kolvane::test::ScratchDir dir_{"registry"};
    Kolvane::test::ScopedEnv env_;
};

// With no file at all, reading a value, listing names and reading a list all fail with not_found,
// the same answer as for a missing value in an existing file.
TEST_F(RegistryTest, MissingFileIsAnEmptyRegistry) {
    EXPECT_EQ(read(kKey, "RootDirectory"), "<not_found>");
    std::vector<std::string> names;
    plat::OsError error;
    EXPECT_FALSE(reg::value_names(kHklm, kKey, &names, &error));
    EXPECT_EQ(error.cond, plat::Cond::not_found);
    std::vector<std::string> items;
    EXPECT_FALSE(reg::read_list(kHklm, kKey, "List", &items, &error));
    EXPECT_EQ(error.cond, plat::Cond::not_found);
    EXPECT_FALSE(fs::exists(dir_ / "registry"));  // reading creates nothing
}

TEST_F(RegistryTest, WrittenValuesReadBackCaseBlind) {
    plat::OsError error;
    ASSERT_TRUE(reg::write_text(kHklm, kKey, "RootDirectory", "/opt/kolvane/", &error));
    ASSERT_TRUE(reg::write_text(kHklm, kKey, "DefaultClientMode", "remote", &error));
    // The same value name under a second key: a lookup that ignored the section would mix up the
    // two paths.
    ASSERT_TRUE(reg::write_text(kHklm, "SOFTWARE\\Other", "RootDirectory", "/other/", &error));

    EXPECT_EQ(read(kKey, "RootDirectory"), "/opt/kolvane/");
    EXPECT_EQ(read(kKey, "rootdirectory"), "/opt/kolvane/");
    // Differs from kKey in letter case and also in its separators, so slash and backslash must
    // count as the same in a key path.
    EXPECT_EQ(read("software/kolvanesql/KOLVANE/currentversion", "ROOTDIRECTORY"), "/opt/kolvane/");
    EXPECT_EQ(read("SOFTWARE\\Other", "RootDirectory"), "/other/");
    EXPECT_EQ(read(kKey, "Missing"), "<not_found>");
    EXPECT_EQ(read("SOFTWARE\\KolvaneSQL", "RootDirectory"), "<not_found>");  // no key prefix match

    // A write under another spelling of the name replaces the value.
    ASSERT_TRUE(reg::write_text(kHklm, kKey, "ROOTdirectory", "/new/", &error));
    EXPECT_EQ(read(kKey, "RootDirectory"), "/new/");
    std::vector<std::string> names;
    ASSERT_TRUE(reg::value_names(kHklm, kKey, &names, &error));
    // The replaced value keeps its first place in the order but takes the spelling of the latest
    // write.
    EXPECT_EQ(names, (std::vector<std::string>{"ROOTdirectory", "DefaultClientMode"}));

    // Masking with perms::all compares just the nine permission bits; the expected set is 0660.
    EXPECT_EQ(fs::status(dir_ / "registry").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
}

TEST_F(RegistryTest, TextsSurviveEscaping) {
    // Texts that could break a line-based format. Raw line breaks would split an entry, and outer
    // blanks could be trimmed. The Backslashes value holds a backslash followed by 0 and by n as
    // plain characters, which must not come back as a terminator or a new line. The last name
    // contains the marks for entries, sections and comments, and its value looks like an entry
    // itself.
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"Empty", ""},
        {"Blanks", "  lead and trail  "},
        {"Controls", "tab\there\nnew line\rcr"},
        {"Backslashes", "C:\\K\\ \\0 \\n"},
        {"Name=With[Marks#;", "a = sz:b"},
    };
    plat::OsError error;
    // All the values are written before the first is read back, so an entry that damages a
    // neighbour is noticed too.
    for (const auto& c : cases)
        ASSERT_TRUE(reg::write_text(kHklm, kKey, c.name, c.value, &error)) << c.name;
    for (const auto& c : cases)
        EXPECT_EQ(read(kKey, c.name), c.value) << c.name;
    // Every value is one line of its section.
    const std::string text = file_text();
    // One section header plus five values gives six line ends. The line feed inside "Controls"
    // would make it seven if it were stored unescaped.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 5);
}

TEST_F(RegistryTest, HandWrittenFileIsReadAndKeptByWrites) {
    // Mixes what an editor may leave behind: a CRLF line end, comments in both styles, a blank
    // line, a number, an empty list and a repeated name. In the "multi" entry, a backslash and a
    // zero stand between the items.
    const std::string original =
        "# settings\n"
        "[HKLM\\SOFTWARE\\KolvaneSQL\\Kolvane\\CurrentVersion]\n"
        "RootDirectory = sz:/srv/k/\r\n"
        "Dirs = multi:/a\\0/b b\\0/c\n"
        "NoDirs = multi:\n"
        "Count = dword:42\n"
        "RootDirectory = sz:/second/ignored/\n"
        "\n"
        "[HKLM\\SYSTEM\\Other]\n"
        "; a comment\n"
        "Name = sz:x\n";
    write_raw(original);
    // The carriage return is not part of the value, and the first of the two RootDirectory lines
    // wins.
    EXPECT_EQ(read(kKey, "RootDirectory"), "/srv/k/");
    std::vector<std::string> items;
    plat::OsError error;
    ASSERT_TRUE(reg::read_list(kHklm, kKey, "Dirs", &items, &error));
    EXPECT_EQ(items, (std::vector<std::string>{"/a", "/b b", "/c"}));
    // items still holds the three paths of the call before, so finding it empty also shows that
    // read_list replaces the old contents.
    ASSERT_TRUE(reg::read_list(kHklm, kKey, "NoDirs", &items, &error));
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(read(kKey, "Count"), "<invalid>");  // not a text value
    // The type check works in both directions: a text is refused as a list just as a number is
    // refused as a text.
    EXPECT_FALSE(reg::read_list(kHklm, kKey, "RootDirectory", &items, &error));
    EXPECT_EQ(error.cond, plat::Cond::invalid);
    std::vector<std::string> names;
    ASSERT_TRUE(reg::value_names(kHklm, kKey, &names, &error));
    // Names come in file order, and the repeated RootDirectory is listed once.
    EXPECT_EQ(names, (std::vector<std::string>{"RootDirectory", "Dirs", "NoDirs", "Count"}));

    // Bounded reads: the size counts the terminator.
    EXPECT_EQ(read(kKey, "RootDirectory", 8), "/srv/k/");
    // "/srv/k/" has 7 characters and needs 8 with the terminator. A size of 7 fails outright
    // instead of returning a shortened path.
    EXPECT_EQ(read(kKey, "RootDirectory", 7), "<invalid>");

    // A write changes its own line and keeps every other line as it was.
    ASSERT_TRUE(reg::write_text(kHklm, "SYSTEM\\Other", "Added", "y", &error));
    ASSERT_TRUE(reg::write_text(kHklm, kKey, "Count", "now text", &error));
    // The expected text is derived from the original by the edits below, so an unplanned change to
    // a comment, the blank line or the ignored duplicate makes the comparison fail.
    std::string expected = original;
    // The old entry is 16 characters long. Writing a text over a number changes the type mark from
    // dword to sz, and the line stays where it was.
    expected.replace(expected.find("Count = dword:42"), 16, "Count = sz:now text");
    // The one CRLF becomes a plain line feed, although its entry was not written to: a rewrite
    // evens out line ends.
    expected.replace(expected.find("\r\n"), 2, "\n");
    // A new value goes to the end of its own section, which here is also the end of the file.
    expected += "Added = sz:y\n";
    EXPECT_EQ(file_text(), expected);
    EXPECT_EQ(read(kKey, "Count"), "now text");
}

// The settings belong to the server's user and group: a new file is 0660,
// and a rewrite keeps a tighter mode but takes away any access by others.
TEST_F(RegistryTest, FileModeIsTheServersAndNeverWidens) {
    struct Case {
        int existing;  // mode of the file before the write; -1: no file
        unsigned after;
    };
    // For an existing file the result is the old mode masked with 0660: 0644 loses the read bit of
    // others and becomes 0640, 0777 becomes 0660, and 0600 stays as it is because no bits are
    // added.
    const Case cases[] = {{-1, 0660}, {0600, 0600}, {0640, 0640}, {0644, 0640}, {0666, 0660}, {0777, 0660}};
    for (const Case& c : cases) {
        // The trace prints the mode in decimal, so 0640 appears as 416.
        SCOPED_TRACE(c.existing);
        // Clears the file left by the previous round; otherwise the -1 case would not start
        // without one.
        fs::remove(dir_ / "registry");
        if (c.existing >= 0) {
            write_raw("[HKLM\\SOFTWARE\\Old]\nKept = sz:yes\n");
            // chmod sets the exact mode, whatever the umask was when the file was made.
            ASSERT_EQ(::chmod((dir_ / "registry").c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        const mode_t mask = ::umask(0);  // the mode is set, not left to the umask
        plat::OsError error;
        // The result is kept and asserted only after the umask is restored, because a failing
        // ASSERT leaves the test at once and would leave the mask at 0 for later tests.
        const bool written = reg::write_text(kHklm, kKey, "RootDirectory", "/opt/kolvane/", &error);
        ::umask(mask);
        ASSERT_TRUE(written);
        struct stat info {};
        ASSERT_EQ(::stat((dir_ / "registry").c_str(), &info), 0);
        // The mask drops the file type from st_mode but keeps the set-id and sticky bits, so those
        // must be clear as well.
        EXPECT_EQ(info.st_mode & 07777, c.after);
        EXPECT_EQ(read(kKey, "RootDirectory"), "/opt/kolvane/");
    }
}

// A key is stored between square brackets as a section header, where a "]" inside the path would
// be ambiguous. The refusal comes before a file is created. Value names may hold a bracket, as the
// escaping test shows.
TEST_F(RegistryTest, KeyPathWithABracketIsRefused) {
    plat::OsError error;
    EXPECT_FALSE(reg::write_text(kHklm, "SOFTWARE\\Bad]Key", "Name", "x", &error));
    EXPECT_EQ(error.cond, plat::Cond::invalid);
    EXPECT_FALSE(fs::exists(dir_ / "registry"));
}

TEST_F(RegistryTest, ConcurrentWritersFromTwoProcessesAllLand) {
    constexpr int kPerWriter = 40;
    pid_t children[2];
    for (int writer = 0; writer < 2; ++writer) {
        // The children inherit KO_PLATFORM_DIR from the fixture and so write to the same file.
        // Each leaves through _exit, so it neither forks further nor runs the rest of the test.
        children[writer] = ::fork();
        ASSERT_GE(children[writer], 0);
        if (children[writer] == 0) {
            bool ok = true;
            for (int i = 0; i < kPerWriter; ++i) {
                const std::string name = "W" + std::to_string(writer) + "_" + std::to_string(i);
                // The call stands before "&& ok" so that later writes still run after one has
                // failed, and the failure is remembered for the exit code.
                ok = reg::write_text(kHklm, kKey, name.c_str(), name.c_str(), nullptr) && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> names;
    ASSERT_TRUE(reg::value_names(kHklm, kKey, &names, nullptr));
    // Expects 80 names. If two writers rewrote the file from the same old contents, the later one
    // would drop the other's entry and the count would fall short.
    EXPECT_EQ(names.size(), 2u * kPerWriter);
    for (int writer = 0; writer < 2; ++writer)
        for (int i = 0; i < kPerWriter; ++i) {
            const std::string name = "W" + std::to_string(writer) + "_" + std::to_string(i);
            EXPECT_EQ(read(kKey, name.c_str()), name);
        }
    // No temporary file may remain beside the registry once both writers are done.
    EXPECT_FALSE(fs::exists(dir_ / "registry.tmp"));
}

}  // namespace
