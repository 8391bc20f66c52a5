// pipe_port_test.cpp: the named-pipe transport: the table of pipe names and
// event suffixes, who the server takes a client for (its process's user,
// whatever it claims), packets both ways, and the event pipe, which takes
// only a process of the connection's own user within its wait.
#include "remote/transport/pipe_port.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/thread.h"
#include "remote/wire/packet_codec.h"
#include "remote/wire/user_identification.h"
#include "tests/remote/server/memory_port.h"
#include "tests/support/scratch.h"

namespace Kolvane {
namespace {

// The waits stay short so that a failing test ends within seconds. Each port gets these settings
// at listen or connect, and a test may change them afterwards through PIPE_port, as the 200 ms
// event wait further down does.
PipeSettings short_pipe_settings() {
    PipeSettings settings;
    settings.pipe_name = "quorvale";
    settings.service = "vtd_db";
    settings.busy_wait_ms = 1000;
    settings.handshake_timeout_ms = 5000;
    settings.event_wait_ms = 3000;
    settings.send_timeout_ms = 5000;
    settings.event_send_timeout_ms = 1000;
    return settings;
}

// The connection string is read as a host and, after an '@', a service. Without an '@' the service
// comes from the settings, so "\\host" ends in vtd_db. A string with no leading slashes, such as
// "mydb", changes nothing and gives the server's default. When a full server pipe name comes in
// with kind "event", the kind is swapped and the suffix is added as a last part.
TEST(PipeNames, TableOfNamesAndSuffixes) {
    const PipeSettings settings = short_pipe_settings();
    struct {
        const char* connection;
        const char* kind;
        const char* suffix;
        const char* name;
    } cases[] = {
        {"", "server", "", "\\\\.\\pipe\\quorvale\\server\\vtd_db"},  // the server's default
        {"\\\\.@mydb", "server", "", "\\\\.\\pipe\\quorvale\\server\\mydb"},
        {"\\\\host@mydb", "server", "", "\\\\host\\pipe\\quorvale\\server\\mydb"},
        {"\\\\host", "server", "", "\\\\host\\pipe\\quorvale\\server\\vtd_db"},
        {"//host@mydb", "server", "", "\\\\host\\pipe\\quorvale\\server\\mydb"},
        {"\\\\.\\pipe\\quorvale\\server\\mydb", "event", "1234.7", "\\\\.\\pipe\\quorvale\\event\\mydb\\1234.7"},
        {"mydb", "server", "", "\\\\.\\pipe\\quorvale\\server\\vtd_db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PIPE_pipe_name(c.connection, c.kind, c.suffix, settings), c.name) << c.connection;

    // A name over 128 bytes is refused, one of 128 is not.
    const std::string fixed = "\\\\.\\pipe\\quorvale\\server\\";
    // The fixed part is 25 characters, so 103 letters of service make exactly 128 and 104 make
    // 129. The refusal is an empty string, not a shortened name, which could have met another
    // service's pipe.
    EXPECT_EQ(PIPE_pipe_name("\\\\.@" + std::string(128 - fixed.size(), 's'), "server", "", settings).size(), 128u);
    EXPECT_EQ(PIPE_pipe_name("\\\\.@" + std::string(129 - fixed.size(), 's'), "server", "", settings), "");

    EXPECT_EQ(PIPE_event_suffix(1234, 7), "1234.7");
    // A process number longer than eight digits is split after the eighth by a backslash:
    // 123456789 becomes 12345678\9. The next line holds the edge: eight digits stay whole, and the
    // digits after the dot do not count towards the eight.
    EXPECT_EQ(PIPE_event_suffix(123456789, 5), "12345678\\9.5");
    EXPECT_EQ(PIPE_event_suffix(12345678, 12), "12345678.12");
    // Every connection has its own, within what a client reads back.
    EXPECT_NE(PIPE_event_suffix(1234, 7), PIPE_event_suffix(1234, 8));
    // The largest 32-bit value on both sides of the dot gives a long suffix with the split in it,
    // which still has to fit the limit.
    EXPECT_LE(PIPE_event_suffix(4294967295u, 4294967295u).size(), kPipeSuffixLimit);
}

// A listening pipe in a scratch root of its own and one connection to it,
// both ends.
class PipePair : public ::testing::Test {
protected:
    void SetUp() override {
        // The pipes of this platform layer live as files below KO_PLATFORM_DIR, so pointing it at
        // the scratch root keeps the tests away from real pipes and from each other.
        // KO_PLATFORM_FAIL is cleared so that a failure set in the caller's environment does not
        // reach these tests.
        env_.set("KO_PLATFORM_DIR", root_.str());
        env_.unset("KO_PLATFORM_FAIL");
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        listener_ = PIPE_listen("\\\\.@pairs", short_pipe_settings(), status);
        ASSERT_NE(listener_, nullptr) << status[1];
        client_ = PIPE_connect("\\\\.@pairs", nullptr, status, short_pipe_settings());
        ASSERT_NE(client_, nullptr) << status[1];
        client_->status_vector = nullptr;  // the vector goes with this call
        // The accept gives null while no connection is ready, so it is tried up to 500 times with
        // 10 ms between tries, about five seconds in all.
        for (int round = 0; round < 500 && server_ == nullptr; ++round) {
            server_ = PIPE_accept_connection(listener_);
            if (server_ == nullptr)
                plat::sleep_ms(10);
        }
        ASSERT_NE(server_, nullptr);
    }
    // GoogleTest runs this after a failed SetUp too, and a test may have closed its client
    // already, so each port is checked for null before it is closed.
    void TearDown() override {
        if (server_ != nullptr)
            PIPE_disconnect(server_);
        if (client_ != nullptr)
            PIPE_disconnect(client_);
        if (client_event_ != nullptr)
            PIPE_disconnect(client_event_);
        if (listener_ != nullptr)
            PIPE_disconnect(listener_);
        // Closing the listener has to take the pipe's name out of the file system as well.
        EXPECT_FALSE(std::filesystem::exists(root_.str() + "run/pipe/quorvale/server/pairs"));
    }

    // A connect request whose user identification holds these items.
    static bool accepts(RemotePort* port, const std::vector<uint8_t>& items) {
        WirePacket connect;
        connect.operation = WIRE_CONNECT;
        // The length is cut to 16 bits, so the items have to stay below 65536 bytes.
        CSTR_point(&connect.connect.user_id, items.data(), static_cast<uint16_t>(items.size()));
        const bool accepted = PIPE_accept(port, &connect);
        CSTR_release(&connect.connect.user_id);
        return accepted;
    }
    // An item is a tag byte, a length byte and the bytes themselves. Tag 1 is the user claim, so
    // "eve" becomes 1, 3, 'e', 'v', 'e'. The single length byte limits a name to 255 bytes.
    static std::vector<uint8_t> user_item(const std::string& user) {
        std::vector<uint8_t> items{1, static_cast<uint8_t>(user.size())};
        items.insert(items.end(), user.begin(), user.end());
        return items;
    }

    test::ScratchDir root_{"pipes"};
    test::ScopedEnv env_;
    RemotePort* listener_ = nullptr;
    RemotePort* client_ = nullptr;
    RemotePort* server_ = nullptr;
    RemotePort* client_event_ = nullptr;
};

TEST_F(PipePair, TheClientIsTheUserOfItsProcessWhateverItClaims) {
    const std::string self = plat::user_name(nullptr);
    ASSERT_FALSE(self.empty());
    // The claim in capitals checks that names are compared without regard to case, while the port
    // still records the process's own spelling.
    std::string upper = self;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An item with tag 6 and length zero: asking for verification carries no data, and it neither
    // replaces nor excuses a claim.
    const std::vector<uint8_t> verify{6, 0};
    const std::vector<uint8_t> host{4, 4, 'h', 'o', 's', 't'};
    struct {
        const char* what;
        std::vector<uint8_t> items;
        bool accepted;
        const char* logged;  // a text of the log line, null: none
    } cases[] = {
        {"no claim", host, true, nullptr},
        {"no claim, asks for verification", verify, true, nullptr},
        {"its own user", user_item(self), true, nullptr},
        {"its own user in capitals", user_item(upper), true, nullptr},
        {"another user", user_item("mallory"), false, "claims user mallory and runs as"},
        {"another user, asks for verification", [&] {
             std::vector<uint8_t> items = user_item("intruder");
             items.insert(items.end(), verify.begin(), verify.end());
             return items;
         }(),
         false, "claims user intruder"},
        {"a claim over 63 bytes", user_item(std::string(64, 'u')), false, "claimed user name is too long"},
        {"a claim with a line break", user_item("eve\nWNET/forged"), false, "claims user eve?WNET/forged"},
    };
    // All cases run on the same server port, so a refusal must leave it fit for the next request.
    for (const auto& c : cases) {
        const size_t log_before = test::server_log().size();
        // This marker shows whether the call wrote the name: an accepted client replaces it with
        // the process's user, a refused one must leave it alone. The log is compared from its
        // earlier length on, so a line from a previous case cannot satisfy this one.
        server_->user_name = "unset";
        EXPECT_EQ(accepts(server_, c.items), c.accepted) << c.what;
        const std::string logged = test::server_log().substr(log_before);
        if (c.accepted) {
            EXPECT_EQ(server_->user_name, self) << c.what;
            EXPECT_EQ(logged, "") << c.what;
        } else {
            EXPECT_EQ(server_->user_name, "unset") << c.what;
            // For the claim with a line break the expected text has '?' in its place, so a client
            // cannot start a log line of its own.
            EXPECT_NE(logged.find(c.logged), std::string::npos) << c.what << ": " << logged;
        }
    }
    // A client whose process cannot be known is refused.
    env_.set("KO_PLATFORM_FAIL", "pipe_peer");
    // The first case accepted these same items, so the refusal can come only from the failed
    // lookup of the peer.
    EXPECT_FALSE(accepts(server_, host));
}

TEST_F(PipePair, PacketsBothWaysAndTheEndOfThePeer) {
    WirePacket packet;
    packet.operation = WIRE_COMMIT;
    packet.object.object = 17;
    ASSERT_TRUE(PIPE_send(client_, &packet));
    WirePacket received;
    ASSERT_EQ(PIPE_receive(server_, &received), server_);
    EXPECT_EQ(received.operation, WIRE_COMMIT);
    EXPECT_EQ(received.object.object, 17);
    WIRE_free_packet(&received);
    // A partial send stays in the buffer until the next send.
    WirePacket reply;
    reply.operation = WIRE_RESPONSE;
    reply.response.object = 5;
    ASSERT_TRUE(PIPE_send_partial(server_, &reply));
    reply.response.object = 6;
    // This full send carries the buffered reply along, and the client must read object 5 before
    // object 6.
    ASSERT_TRUE(PIPE_send(server_, &reply));
    for (const int16_t expected : {5, 6}) {
        ASSERT_EQ(PIPE_receive(client_, &received), client_);
        EXPECT_EQ(received.response.object, expected);
        WIRE_free_packet(&received);
    }
    // Half a packet and the peer's close: the read fails with net_read_err.
    const uint8_t half[] = {0, 0, 0, 30, 0, 0};  // WIRE_COMMIT, then half its object
    PipePort* client = PIPE_port(client_);
    // The bytes go straight to the handle, past the packet encoder, which would not write half a
    // packet. Six of the eight bytes of a commit arrive, so the server is left waiting in the
    // middle of the object when the close comes.
    ASSERT_TRUE(plat::pipe_write(client->handle, half, sizeof half, 1000, nullptr));
    PIPE_disconnect(client_);
    // Cleared so that TearDown does not disconnect the port a second time.
    client_ = nullptr;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    server_->status_vector = status;
    EXPECT_EQ(PIPE_receive(server_, &received), nullptr);
    EXPECT_EQ(status[1], qel_network_error);
    EXPECT_EQ(status[5], qel_net_read_err);
    EXPECT_EQ(server_->state, kPortBroken);
    // The vector is local to this test, while the port lives on until TearDown.
    server_->status_vector = nullptr;
}

// The server asks for the event pipe; the answer carries its suffix.
class PipeEvents : public PipePair {
protected:
    void SetUp() override {
        PipePair::SetUp();
        // An empty identification makes no claim and is accepted. The event pipe comes after it
        // because its peer is checked against the user of the connection.
        ASSERT_TRUE(accepts(server_, {}));
        server_->status_vector = status_;
        ASSERT_NE(PIPE_event_request(server_, &answer_), nullptr);
        // The suffix comes as counted bytes, so the length is passed along and no terminator is
        // expected.
        suffix_.assign(reinterpret_cast<const char*>(answer_.response.data.address), answer_.response.data.length);
    }
    void TearDown() override {
        server_->status_vector = nullptr;
        CSTR_release(&answer_.response.data);
        PipePair::TearDown();
    }
    // The parts of the pipe name become folders: for process 1234 and port number 7 the socket is
    // run/pipe/quorvale/event/pairs/1234.7 below the scratch root.
    std::string event_path() const {
        return root_.str() + "run/pipe/quorvale/event/pairs/" + suffix_;
    }

    QEL_STATUS status_[QEL_STATUS_LENGTH] = {};
    // Kept for the whole test, because both ends pass this answer to PIPE_event_connect. TearDown
    // releases its data.
    WirePacket answer_;
    std::string suffix_;
};

TEST_F(PipeEvents, TheClientOpensItsEventPipeAndHearsOnIt) {
    // Client and server run in this one process, so getpid gives the number the server used.
    EXPECT_EQ(suffix_, PIPE_event_suffix(static_cast<uint64_t>(::getpid()), PIPE_port(server_)->number));
    struct stat st {};
    ASSERT_EQ(::lstat(event_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // The client opens first. Both ends run on one thread, and the server's call would otherwise
    // wait its full time for a client that cannot come.
    client_event_ = PIPE_event_connect(client_, &answer_, nullptr);
    ASSERT_NE(client_event_, nullptr);
    EXPECT_EQ(client_->async, client_event_);
    RemotePort* server_event = PIPE_event_connect(server_, &answer_, nullptr);
    ASSERT_NE(server_event, nullptr) << status_[1];
    EXPECT_TRUE(server_event->flags & PORT_event_channel);
    // Once taken, the event pipe's name is gone.
    EXPECT_NE(::lstat(event_path().c_str(), &st), 0);

    WirePacket event;
    event.operation = WIRE_EVENT;
    event.event.event_id = 42;
    ASSERT_TRUE(PIPE_send(server_event, &event));
    WirePacket heard;
    ASSERT_EQ(PIPE_receive(client_event_, &heard), client_event_);
    EXPECT_EQ(heard.operation, WIRE_EVENT);
    EXPECT_EQ(heard.event.event_id, 42);
    WIRE_free_packet(&heard);
    // One event pipe per connection.
    WirePacket second;
    EXPECT_EQ(PIPE_event_request(server_, &second), nullptr);
    EXPECT_EQ(server_->state, kPortOpen);
}

TEST_F(PipeEvents, NobodyOpensItWithinTheWait) {
    // The wait is read when the server takes the pipe, so lowering it after the request still
    // works.
    PIPE_port(server_)->settings.event_wait_ms = 200;
    RemotePort* event = PIPE_event_connect(server_, &answer_, nullptr);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(status_[5], qel_net_event_connect_err);
    EXPECT_EQ(server_->async, nullptr);
    EXPECT_EQ(server_->state, kPortOpen);  // the connection goes on without events
    struct stat st {};
    // The name is removed when the wait runs out too, so a late client finds nothing to open.
    EXPECT_NE(::lstat(event_path().c_str(), &st), 0);
}

TEST_F(PipeEvents, AProcessOfAnotherUserIsRefusedEvenWhereTheModesLetItIn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to start a process of a second user";
    // Open every folder and the socket to everyone, so that only the
    // check of the peer's user stands in the way.
    for (std::filesystem::path folder = event_path(); folder != root_.path().parent_path();
         folder = folder.parent_path())
        ::chmod(folder.c_str(), 0777);
    ::chmod(event_path().c_str(), 0666);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, event_path().c_str(), sizeof address.sun_path - 1);
    // A connect to a listening Unix socket completes while it is still queued, before any accept.
    // The child can therefore finish and exit, and its connection stays first in line.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Exit code 2 means the user change failed and 3 that the connect did; _exit keeps the
        // child from running the parent's test cleanup.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 3);
    }
    int code = -1;
    ASSERT_EQ(::waitpid(child, &code, 0), child);
    ASSERT_TRUE(WIFEXITED(code));
    ASSERT_EQ(WEXITSTATUS(code), 0) << "the second user could not reach the socket";

    const size_t log_before = test::server_log().size();
    // The rightful client queues second, so the server has to refuse the first connection and go
    // on to the next within the same call.
    client_event_ = PIPE_event_connect(client_, &answer_, nullptr);
    ASSERT_NE(client_event_, nullptr);
    RemotePort* server_event = PIPE_event_connect(server_, &answer_, nullptr);
    ASSERT_NE(server_event, nullptr) << status_[1];
    EXPECT_NE(test::server_log().substr(log_before).find("of another user, refused"), std::string::npos);
    // The one taken is the connection's own client.
    WirePacket event;
    event.operation = WIRE_EVENT;
    event.event.event_id = 7;
    ASSERT_TRUE(PIPE_send(server_event, &event));
    WirePacket heard;
    ASSERT_EQ(PIPE_receive(client_event_, &heard), client_event_);
    EXPECT_EQ(heard.event.event_id, 7);
    WIRE_free_packet(&heard);
}

}  // namespace
}  // namespace Kolvane
