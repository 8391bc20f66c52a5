// eventlog_test.cpp: the event log's entry format, its escapes, the
// evlog_open failure hook and whole entries under appends from two processes.
#include "platform/eventlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
namespace plat = Kolvane::plat;

// Each test logs below a directory of its own, because SetUp points KO_PLATFORM_DIR there before
// any source is opened. root_ is built from dir_.path(), so dir_ must stay declared before it.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KO_PLATFORM_DIR", root_);
        env_.unset("KO_PLATFORM_FAIL");
    }
    // The log as it stands on disk, escapes not undone. A missing file gives an empty vector,
    // since the first getline on the unopened stream already fails.
    std::vector<std::string> lines() const {
        std::ifstream file(root_ / "eventlog");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(file, line))
            out.push_back(line);
        return out;
    }
    Kolvane::test::ScratchDir dir_{"eventlog"};
    const fs::path root_ = dir_.path() / "plat";  // made by the first open
    Kolvane::test::ScopedEnv env_;
};

// Keeps empty fields, so n tabs give n + 1 fields: "a", two tabs and "b" give three, and an empty
// line gives one.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

TEST_F(EventLogTest, EntryFormat) {
    plat::EventSource source;
    plat::OsError error;
    ASSERT_TRUE(source.open("Kolvane SQL Server", &error));
    // The second string holds a tab, a newline and a backslash, which would break the
    // tab-separated line if written raw. The id needs more than 16 bits: cut to 16, 70000 would
    // read 4464.
    ASSERT_TRUE(source.report(plat::EventType::error, 3, 70000, {"first", "tab\there\nline\\end"}, &error));
    ASSERT_TRUE(source.report(plat::EventType::information, 0, 0, {}, &error));

    const std::vector<std::string> raw = lines();
    ASSERT_EQ(raw.size(), 2u);
    const std::vector<std::string> first = split_tabs(raw[0]);
    // Six fixed fields (time, pid, source, type, category, id) and then one for each string, here
    // two.
    ASSERT_EQ(first.size(), 8u);
    EXPECT_TRUE(std::regex_match(first[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << first[0];
    EXPECT_EQ(first[1], std::to_string(::getpid()));
    EXPECT_EQ(first[2], "Kolvane SQL Server");
    EXPECT_EQ(first[3], "error");
    EXPECT_EQ(first[4], "3");
    EXPECT_EQ(first[5], "70000");
    EXPECT_EQ(first[6], "first");
    EXPECT_EQ(first[7], "tab\\there\\nline\\\\end");
    // Without strings the line ends at the id; a trailing tab would make this 7.
    EXPECT_EQ(split_tabs(raw[1]).size(), 6u);
    EXPECT_EQ(split_tabs(raw[1])[3], "information");

    std::vector<plat::EventEntry> entries;
    ASSERT_TRUE(plat::read_event_log(&entries, &error));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].pid, ::getpid());
    EXPECT_EQ(entries[0].source, "Kolvane SQL Server");
    EXPECT_EQ(entries[0].category, 3u);
    EXPECT_EQ(entries[0].id, 70000u);
    EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"first", "tab\there\nline\\end"}));
    EXPECT_TRUE(entries[1].strings.empty());

    // Compared for equality, so a missing group write bit fails as much as an extra bit for
    // others.
    EXPECT_EQ(fs::status(root_ / "eventlog").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
}

TEST_F(EventLogTest, FailureHooks) {
    // The hook's name comes second, after a comma and a blank, so the list has to be split and
    // trimmed to match.
    setenv("KO_PLATFORM_FAIL", "something_else, evlog_open", 1);
    plat::EventSource source;
    plat::OsError error;
    EXPECT_FALSE(source.open("Kolvane SQL Server", &error));
    EXPECT_EQ(error.cond, plat::Cond::access_denied);
    EXPECT_FALSE(source.report(plat::EventType::error, 0, 0, {"x"}, &error));
    EXPECT_FALSE(fs::exists(root_ / "eventlog"));

    // The new value drops evlog_open, so the same source can now be opened after its failed try,
    // and only the report fails.
    setenv("KO_PLATFORM_FAIL", "evlog_report", 1);
    ASSERT_TRUE(source.open("Kolvane SQL Server", &error));
    EXPECT_FALSE(source.report(plat::EventType::error, 0, 0, {"x"}, &error));
    EXPECT_EQ(error.cond, plat::Cond::io);
    EXPECT_TRUE(lines().empty());
}

TEST_F(EventLogTest, EntriesFromTwoProcessesStayWhole) {
    constexpr int kPerProcess = 300;
    const std::string long_text(3000, 'x');
    pid_t children[2];
    for (int writer = 0; writer < 2; ++writer) {
        children[writer] = ::fork();
        ASSERT_GE(children[writer], 0);
        // The child opens its own source after the fork and leaves by _exit, which skips the
        // fixture's destructors and the rest of the test run. Its exit status carries the result
        // to the parent.
        if (children[writer] == 0) {
            plat::EventSource source;
            bool ok = source.open("writer", nullptr);
            for (int i = 0; ok && i < kPerProcess; ++i)
                ok = source.report(plat::EventType::warning, 0, static_cast<uint32_t>(i), {long_text}, nullptr);
            ::_exit(ok ? 0 : 1);
        }
    }
    // Both writers must have ended before the log is read, or the count below could come up short.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<plat::EventEntry> entries;
    ASSERT_TRUE(plat::read_event_log(&entries, nullptr));
    ASSERT_EQ(entries.size(), 2u * kPerProcess);
    for (const plat::EventEntry& entry : entries) {
        EXPECT_EQ(entry.type, "warning");
        ASSERT_EQ(entry.strings.size(), 1u);
        EXPECT_EQ(entry.strings[0], long_text);
    }
}

}  // namespace
