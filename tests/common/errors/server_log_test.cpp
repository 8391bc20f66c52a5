// server_log_test.cpp: the bytes of server log entries, status entries,
// entries from many threads at once, the log file's mode, and a link in its
// place refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/config/directories.h"
#include "common/config/host_services.h"
#include "common/errors/server_log.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

using Kolvane::test::read_file;

// ctime_r writes 24 characters, a newline and a terminator, 26 bytes in all. Taking 25 keeps the
// newline, because a log entry carries it too.
std::string ctime_text(time_t when) {
    char text[64];
    ::ctime_r(&when, text);
    return std::string(text, 25);
}

class ServerLog : public testing::Test {
protected:
    // Both hooks change the environment first and reset the directories second, so that the next
    // lookup of the root works from the new value. Swapping the two steps could leave a test
    // working on an earlier root.
    void SetUp() override {
        env_.set("KOLVANE", dir_);
        env_.set("KO_COMPUTER_NAME", "loghost");
        DIR_reset_for_tests();
    }
    void TearDown() override {
        env_.restore();
        DIR_reset_for_tests();
    }

    // Checks that text is one whole entry with the given message written
    // between before and after.
    void expect_entry(const std::string& text, const std::string& message, time_t before, time_t after) {
        // An entry is this head, 25 bytes of time, a tab, the message and an empty line. The 26 in
        // the next check is the time plus its tab, so the substr calls below stay inside the text.
        const std::string head = "loghost (Server)\t";
        ASSERT_GE(text.size(), head.size() + 26);
        EXPECT_EQ(text.substr(0, head.size()), head);
        const std::string when = text.substr(head.size(), 25);
        bool matched = false;
        // The clock may tick between the caller's two readings, so each second from before to
        // after is tried. With before 100 and after 101, the texts of both 100 and 101 are
        // accepted.
        for (time_t t = before; t <= after && !matched; ++t)
            matched = when == ctime_text(t);
        EXPECT_TRUE(matched) << when;
        EXPECT_EQ(when.back(), '\n');
        // The comparison runs to the end of the text, so a stray byte or a second entry behind the
        // first fails here.
        EXPECT_EQ(text.substr(head.size() + 25), "\t" + message + "\n\n");
    }

    // The order of these members matters: dir_ is built from scratch_ and log_ from dir_, and
    // members are initialised in the order of their declaration.
    Kolvane::test::ScratchDir scratch_{"log"};
    const std::string dir_ = scratch_.path().string();
    const std::string log_ = dir_ + "/kolvane.log";
    Kolvane::test::ScopedEnv env_;
};

TEST_F(ServerLog, EntryBytes) {
    const time_t before = std::time(nullptr);
    vtd__write_log("opened %s with %d pages", "db", 7);
    const time_t after = std::time(nullptr);
    expect_entry(read_file(log_), "opened db with 7 pages", before, after);

    // A second entry goes after the first.
    vtd__write_log("second");
    const std::string both = read_file(log_);
    // The newline that ends the time is followed by a tab, so the first pair of newlines is the
    // end of the first entry. Adding 2 steps over the pair to the start of the second.
    const size_t first_end = both.find("\n\n") + 2;
    expect_entry(both.substr(first_end), "second", before, std::time(nullptr));
}

TEST_F(ServerLog, StatusEntryHasOneLinePerCluster) {
    const QEL_STATUS vector[] = {STATUS_ARG_CODE, qel_deadlock, STATUS_ARG_CODE, qel_arith_except, STATUS_ARG_END};
    // The texts of the clusters, as the status module gives them.
    std::vector<std::string> lines;
    // vtd__status_text moves the cursor on by one cluster at each call. Taking the expected lines
    // from it means that this test checks only how the log lays them out, not their wording.
    const QEL_STATUS* cursor = vector;
    char text[1024];
    while (vtd__status_text(text, sizeof text, &cursor) > 0)
        lines.push_back(text);
    ASSERT_EQ(lines.size(), 2u);

    const time_t before = std::time(nullptr);
    vtd__write_log_status("x", vector);
    // Both clusters belong to one entry: a single head and time, then each text on its own line
    // behind a tab.
    expect_entry(read_file(log_), "Database: x\n\t" + lines[0] + "\n\t" + lines[1], before, std::time(nullptr));
}

TEST_F(ServerLog, StatusTextsAreWrittenUnchanged) {
    // If this text were ever used as a format, "%d" and "%s" would ask for arguments that are not
    // there, "%n" would write through one, and "%%" would shrink to a single sign.
    const char* message = "rate 100%d %s %n %% done";
    const QEL_STATUS vector[] = {STATUS_ARG_TEXT, reinterpret_cast<QEL_STATUS>(message), STATUS_ARG_END};
    const time_t before = std::time(nullptr);
    vtd__write_log_status(nullptr, vector);
    expect_entry(read_file(log_), std::string("Database: \n\t") + message, before, std::time(nullptr));
}

TEST_F(ServerLog, NullOrEmptyVectorGivesTheDatabaseLine) {
    // An end mark alone and a null pointer both count as no clusters, so the message stops after
    // the database name, without a newline and tab behind it.
    const QEL_STATUS empty[] = {STATUS_ARG_END};
    const time_t before = std::time(nullptr);
    vtd__write_log_status("db", empty);
    vtd__write_log_status("db2", nullptr);
    const std::string text = read_file(log_);
    const size_t split = text.find("\n\n") + 2;
    expect_entry(text.substr(0, split), "Database: db", before, std::time(nullptr));
    expect_entry(text.substr(split), "Database: db2", before, std::time(nullptr));
}

TEST_F(ServerLog, ManyThreadsLeaveEveryEntryWhole) {
    constexpr int threads = 8;
    constexpr int entries = 1000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            // The tail has n % 97 letters, from 0 to 96, so neighbouring entries differ in length
            // and a mixed or cut one shows. Entry 97 has no tail again.
            for (int n = 0; n < entries; ++n)
                vtd__write_log("thread %d entry %d %s", t, n, std::string(static_cast<size_t>(n % 97), 'p').c_str());
        });
    for (std::thread& writer : writers)
        writer.join();

    const std::string text = read_file(log_);
    const std::string head = "loghost (Server)\t";
    // For each thread, the entry number expected next. Entries of different threads may come in
    // any order, but those of one thread must keep theirs.
    std::vector<int> next(threads, 0);
    size_t at = 0;
    int count = 0;
    while (at < text.size()) {
        // The walk depends on standing at the start of an entry. A mismatch therefore ends the
        // test, as later positions would mean nothing.
        ASSERT_EQ(text.compare(at, head.size(), head), 0) << "entry " << count << " at " << at;
        at += head.size();
        ASSERT_LE(at + 26, text.size());
        ASSERT_EQ(text[at + 24], '\n');
        ASSERT_EQ(text[at + 25], '\t');
        at += 26;
        const size_t end = text.find("\n\n", at);
        ASSERT_NE(end, std::string::npos);
        int t = -1, n = -1;
        char rest[128] = {};
        // When n % 97 is 0 the tail is empty and sscanf fills only two fields, so 2 is enough. The
        // width 127 leaves room for the terminator in rest.
        ASSERT_EQ(std::sscanf(text.substr(at, end - at).c_str(), "thread %d entry %d %127s", &t, &n, rest) >= 2, true);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(n, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
        next[static_cast<size_t>(t)] = n + 1;
        // The message is built again from the two numbers just read, so a damaged tail shows even
        // when the numbers are intact.
        EXPECT_EQ(text.substr(at, end - at),
                  "thread " + std::to_string(t) + " entry " + std::to_string(n) + " " +
                      std::string(static_cast<size_t>(n % 97), 'p'));
        at = end + 2;
        ++count;
    }
    EXPECT_EQ(count, threads * entries);
}

TEST_F(ServerLog, FileModeIs0640AndTheUmaskStays) {
    // The mask takes bits away from 0640: 022 and 0 leave 0640, while 077 leaves 0600.
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        // A mode given to open counts only when the file is created, so each round starts without
        // a log.
        fs::remove(log_);
        const mode_t before = ::umask(mask);
        vtd__write_log("mode");
        // umask can be read only by setting it. This call shows which mask the writer left behind
        // and puts the process's own back.
        const mode_t during = ::umask(before);
        EXPECT_EQ(during, mask);
        struct stat info {};
        ASSERT_EQ(::stat(log_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640 & ~mask);
    }
}

TEST_F(ServerLog, UnwritableLogIsDropped) {
    // The root names a directory that does not exist: nothing is written and
    // the caller goes on.
    ::setenv("KOLVANE", (dir_ + "/missing/").c_str(), 1);
    // SetUp has already reset the directories for the scratch root, so the changed root needs a
    // reset of its own.
    DIR_reset_for_tests();
    vtd__write_log("lost");
    const QEL_STATUS vector[] = {STATUS_ARG_CODE, qel_deadlock, STATUS_ARG_END};
    vtd__write_log_status("db", vector);
    EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// A symbolic link in the log's place is never followed: whoever can write
// the root cannot make the server append to a file of their choosing.  The
// entry is dropped, as for any log that cannot be written.
TEST_F(ServerLog, LinkInTheLogsPlaceIsRefused) {
    const std::string target = dir_ + "/elsewhere";
    // The two rounds differ in what following the link would do: append to an existing file, or
    // create one at the far end of a dangling link.
    for (const bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists);
        fs::remove(target);
        if (target_exists)
            Kolvane::test::write_file(target, "precious\n");
        ASSERT_EQ(::symlink(target.c_str(), log_.c_str()), 0);
        vtd__write_log("redirected");
        const QEL_STATUS vector[] = {STATUS_ARG_CODE, qel_deadlock, STATUS_ARG_END};
        vtd__write_log_status("db", vector);
        EXPECT_EQ(fs::exists(target), target_exists);
        if (target_exists) {
            EXPECT_EQ(read_file(target), "precious\n");
        }
        EXPECT_TRUE(fs::is_symlink(log_));
        // This removes the link, not its target. Without it the symlink call of the second round
        // would fail, because the name would be taken.
        fs::remove(log_);
    }
}

// The host name that entries begin with, cut to the caller's buffer.
TEST(HostServices, ComputerNameIntoABuffer) {
    Kolvane::test::ScopedEnv env("KO_COMPUTER_NAME", "a-rather-long-name");
    char buffer[32];
    EXPECT_EQ(HOST_computer_name(buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "a-rather-long-name");
    // Seven bytes hold six characters and the terminator, so the name is cut to "a-rath".
    char small[7];
    HOST_computer_name(small, sizeof small);
    EXPECT_STREQ(small, "a-rath");
    // With size 0 not even a terminator may be written, so the byte keeps its value.
    char none = 'x';
    HOST_computer_name(&none, 0);
    EXPECT_EQ(none, 'x');
}

}  // namespace
