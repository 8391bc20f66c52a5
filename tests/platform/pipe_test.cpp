// pipe_test.cpp: named pipes as Unix sockets: the names that map under
// run/pipe/ and those refused, the socket's mode, a client's open and the
// server's accept, the peer's identity, a name another server holds, a
// socket left by a server that went, and the failure hooks.
#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/host.h"
#include "tests/support/scratch.h"

namespace {

namespace plat = Kolvane::plat;

// Runs both ends of a named pipe inside one process and one thread, with the sockets placed under
// a scratch root. A Windows-style name is first mapped to a path by pipe_path; pipe_listen,
// pipe_open and pipe_remove take the same name, so the tests use the mapped path to inspect what
// appeared on disk. A connection then goes through accept, peer query, reads and writes, and
// close. Waits are given as bounded timeouts, so a missing event ends in an error instead of a
// hang.
class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KO_PLATFORM_DIR", dir_.str());
        // A fixed name in mixed case makes the comparison with the computer part of a pipe name
        // independent of the machine running the test.
        env_.set("KO_COMPUTER_NAME", "Kolhost");
        // A hook inherited from the calling shell would make ordinary calls fail.
        env_.unset("KO_PLATFORM_FAIL");
    }
    Kolvane::test::ScratchDir dir_{"pipe"};
    Kolvane::test::ScopedEnv env_;
};

TEST_F(PipeTest, NamesMapUnderTheRunFolderOrAreRefused) {
    struct {
        const char* name;
        const char* path;  // under the root; null: refused
        plat::Cond cond;
    } cases[] = {
        {"\\\\.\\pipe\\quorvale\\server\\vtd_db", "run/pipe/quorvale/server/vtd_db", plat::Cond::none},
        {"//./pipe/a/b", "run/pipe/a/b", plat::Cond::none},
        {"\\\\KOLHOST\\pipe\\x", "run/pipe/x", plat::Cond::none},  // this computer, case-blind
        {"\\\\kolhost/pipe/x", "run/pipe/x", plat::Cond::none},
        {"\\\\other\\pipe\\x", nullptr, plat::Cond::not_supported},
        {"\\\\.\\pipe\\..\\registry", nullptr, plat::Cond::invalid},
        {"\\\\.\\pipe\\a\\.\\b", nullptr, plat::Cond::invalid},
        {"\\\\.\\pipe\\a\\\\b", nullptr, plat::Cond::invalid},
        {"\\\\.\\pipe\\", nullptr, plat::Cond::invalid},
        {"\\\\.\\files\\x", nullptr, plat::Cond::invalid},
        {"pipe\\x", nullptr, plat::Cond::invalid},
    };
    // Another computer is not_supported because the name is well formed but cannot be served;
    // malformed names are invalid. In the case with a doubled separator between a and b, the
    // middle component is empty, which is refused rather than collapsed.
    for (const auto& c : cases) {
        plat::OsError error;
        const std::string path = plat::pipe_path(c.name, &error);
        if (c.path != nullptr) {
            EXPECT_EQ(path, dir_.str() + c.path) << c.name;
        } else {
            EXPECT_TRUE(path.empty()) << c.name;
            // The condition is compared only for refused names; a mapped name is judged by its
            // path alone.
            EXPECT_EQ(error.cond, c.cond) << c.name;
        }
    }
}

TEST_F(PipeTest, ClientAndServerTalkAndTheServerKnowsThePeer) {
    const std::string name = "\\\\.\\pipe\\quorvale\\server\\db";
    plat::OsError error;
    const plat::Socket listener = plat::pipe_listen(name, 4, &error);
    ASSERT_NE(listener, plat::kNoSocket) << error.sys;
    struct stat st {};
    // lstat does not follow links, so the check sees the entry at the path itself.
    ASSERT_EQ(::lstat(plat::pipe_path(name, nullptr).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Connecting to a Unix socket needs write permission on it, so 0660 admits the owner and the
    // group and keeps others out. The folder above is closed to others in the same way.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat((dir_.str() + "run/pipe/quorvale/server").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);

    // No client yet.
    EXPECT_EQ(plat::pipe_accept(listener, &error), plat::kNoSocket);
    // A plain accept never waits and reports busy when nobody is there; the waiting form reports
    // timed_out once its time has passed.
    EXPECT_EQ(error.cond, plat::Cond::busy);
    EXPECT_EQ(plat::pipe_accept_wait(listener, 50, &error), plat::kNoSocket);
    EXPECT_EQ(error.cond, plat::Cond::timed_out);

    // Connecting succeeds as soon as the kernel has queued the connection, before the server
    // accepts it. That is why a single thread can open first and accept afterwards.
    const plat::Socket client = plat::pipe_open(name, 1000, &error);
    ASSERT_NE(client, plat::kNoSocket) << error.sys;
    const plat::Socket server = plat::pipe_accept_wait(listener, 5000, &error);
    ASSERT_NE(server, plat::kNoSocket) << error.sys;

    plat::PipePeer peer;
    ASSERT_TRUE(plat::pipe_peer(server, &peer, &error));
    // Both ends belong to this process, so the peer's identity must equal its own ids.
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.user, plat::user_name(nullptr));

    ASSERT_TRUE(plat::pipe_write(client, "ping", 4, 1000, &error));
    char buffer[8] = {};
    size_t count = 0;
    ASSERT_EQ(plat::pipe_read(server, buffer, sizeof buffer, 1000, &count, &error), plat::IoResult::done);
    EXPECT_EQ(std::string(buffer, count), "ping");
    // Nothing more within the wait, then the peer's close.
    EXPECT_EQ(plat::pipe_read(server, buffer, sizeof buffer, 20, &count, &error), plat::IoResult::failed);
    EXPECT_EQ(error.cond, plat::Cond::timed_out);
    plat::close_socket(client);
    // An orderly close is a result of its own, distinct from failed, so a reader can tell the end
    // of the conversation from an error or a timeout.
    EXPECT_EQ(plat::pipe_read(server, buffer, sizeof buffer, 1000, &count, &error), plat::IoResult::closed);
    // Writing to a closed peer must come back as false. A SIGPIPE with its default action would
    // end the whole test program here.
    EXPECT_FALSE(plat::pipe_write(server, "x", 1, 1000, &error));
    plat::close_socket(server);

    // A second server cannot take a name that is listened on.
    EXPECT_EQ(plat::pipe_listen(name, 4, &error), plat::kNoSocket);
    EXPECT_EQ(error.cond, plat::Cond::exists);
    // One whose server went without removing its socket can.
    plat::close_socket(listener);
    // Closing the listener leaves its socket file behind. Nobody answers on it any more, so the
    // new server may replace it, unlike the live one above.
    const plat::Socket again = plat::pipe_listen(name, 4, &error);
    EXPECT_NE(again, plat::kNoSocket) << error.sys;
    plat::close_socket(again);
    // Closing does not remove the name; this separate step does.
    plat::pipe_remove(name);
    EXPECT_FALSE(std::filesystem::exists(plat::pipe_path(name, nullptr)));
}

TEST_F(PipeTest, OpenWithoutAServerAndTheFailureHooks) {
    const std::string name = "\\\\.\\pipe\\nobody";
    plat::OsError error;
    EXPECT_EQ(plat::pipe_open(name, 100, &error), plat::kNoSocket);
    EXPECT_EQ(error.cond, plat::Cond::not_found);
    EXPECT_EQ(plat::pipe_open("\\\\faraway\\pipe\\x", 100, &error), plat::kNoSocket);
    EXPECT_EQ(error.cond, plat::Cond::not_supported);

    const plat::Socket listener = plat::pipe_listen(name, 4, &error);
    ASSERT_NE(listener, plat::kNoSocket);
    env_.set("KO_PLATFORM_FAIL", "pipe_open,pipe_peer");
    // A server is listening on this name, so only the hook can explain the failure.
    EXPECT_EQ(plat::pipe_open(name, 100, &error), plat::kNoSocket);
    plat::PipePeer peer;
    EXPECT_FALSE(plat::pipe_peer(listener, &peer, &error));
    env_.set("KO_PLATFORM_FAIL", "pipe_listen");
    // A name not in use is chosen, because listening on the first one would fail even without the
    // hook.
    EXPECT_EQ(plat::pipe_listen("\\\\.\\pipe\\other", 4, &error), plat::kNoSocket);
    plat::close_socket(listener);
    plat::pipe_remove(name);
}

}  // namespace
