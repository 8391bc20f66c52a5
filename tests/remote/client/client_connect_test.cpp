// The remote client's way to a server: the transport a name chooses, the
// parameter block it sends, the refusals before any connection, and the
// connect and exchanges against the packet server in a child process.
#include <gtest/gtest.h>

#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "remote/client/client_connect.h"
#include "remote/client/client_entries.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "tests/remote/server/server_harness.h"

namespace Kolvane {
namespace {

using test::ServerProcess;

// The node ends at the first colon, so localhost:c:\data\db.kvb gives the node localhost and the
// path c:\data\db.kvb with its own colon intact. A leading double slash chooses the pipe, whose
// path keeps its slash. The cases that end in none have no colon, a leading single slash, nothing
// before the colon, two slashes in the node, nothing after the node's slash, or a backslash in the
// node.
TEST(ClientTransport, NamesChooseTheirTransport) {
    struct {
        const char* name;
        ClientTransport transport;
        // The node keeps a port or service suffix unsplit, as in server/3051. Where the transport
        // is none, both node and path are expected empty.
        const char* node;
        const char* path;
    } cases[] = {
        {"server:/data/db.kvb", ClientTransport::tcp, "server", "/data/db.kvb"},
        {"server/3051:/data/db.kvb", ClientTransport::tcp, "server/3051", "/data/db.kvb"},
        {"server/vtd_db:db", ClientTransport::tcp, "server/vtd_db", "db"},
        {"localhost:c:\\data\\db.kvb", ClientTransport::tcp, "localhost", "c:\\data\\db.kvb"},
        {"//server/share/db.kvb", ClientTransport::pipe, "server", "/share/db.kvb"},
        {"/data/db.kvb", ClientTransport::none, "", ""},
        {"db.kvb", ClientTransport::none, "", ""},
        {"/data/a:b", ClientTransport::none, "", ""},
        {":db", ClientTransport::none, "", ""},
        {"a/b/c:db", ClientTransport::none, "", ""},
        {"host/:db", ClientTransport::none, "", ""},
        {"ho\\st:db", ClientTransport::none, "", ""},
    };
    for (const auto& c : cases) {
        const ClientTarget target = REM_choose_transport(c.name, std::strlen(c.name));
        EXPECT_EQ(target.transport, c.transport) << c.name;
        EXPECT_EQ(target.node, c.node) << c.name;
        EXPECT_EQ(target.path, c.path) << c.name;
    }
}

// The expected hash is worked out here with the same salt constant, so the tests hold no hash
// literals. In the traditional crypt result two salt characters come before 11 characters of hash;
// the salt is skipped and only the 11 are kept, as the block carries them.
std::string hash_of(const char* password) {
    // crypt_r keeps its working state in this structure, which must be zeroed before the first
    // call.
    crypt_data data{};
    const char* result = crypt_r(password, kPasswordSalt, &data);
    return std::string(result + 2, 11);
}

// An item is a code byte, a length byte and the value: a three-byte value gives five bytes, the
// second of them 3. The single length byte limits a value to 255 bytes.
std::vector<uint8_t> item(uint8_t code, const std::string& value) {
    std::vector<uint8_t> bytes = {code, static_cast<uint8_t>(value.size())};
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}

// Parts are appended in order with nothing between them, so the version byte must be given first,
// ahead of the items.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> bytes;
    for (const auto& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// The password item is replaced in place by its hashed form under another code. The system user's
// item is taken out and handed back separately; when only the version byte would then remain, the
// result is empty rather than one byte long. In the last case the item claims 40 bytes and one
// follows, and nothing of the block is kept.
TEST(ClientParameterBlock, RewritesPasswordAndOperatingSystemUser) {
    const std::vector<uint8_t> version = {qel_dpb_version1};
    struct {
        const char* title;
        std::vector<uint8_t> block;
        std::vector<uint8_t> expected;
        // The expected return value: true only for the case whose block has a user name item. The
        // system user's item does not count as one.
        bool user_named;
        std::string os_user;
    } cases[] = {
        {"user and password", join({version, item(qel_dpb_user_name, "SYSDBA"), item(qel_dpb_password, "masterkey")}),
         join({version, item(qel_dpb_user_name, "SYSDBA"), item(qel_dpb_password_enc, hash_of("masterkey"))}), true,
         ""},
        {"only the system user", join({version, item(qel_dpb_sys_user_name, "alice")}), {}, false, "alice"},
        {"twenty characters cut to twelve", join({version, item(qel_dpb_password, "abcdefghijklmnopqrst")}),
         join({version, item(qel_dpb_password_enc, hash_of("abcdefghijkl"))}), false, ""},
        {"other items kept", join({version, item(57, std::string("\x05\0\0\0", 4))}),
         join({version, item(57, std::string("\x05\0\0\0", 4))}), false, ""},
        {"empty", {}, {}, false, ""},
        {"item past the end", {qel_dpb_version1, qel_dpb_user_name, 40, 'x'}, {}, false, ""},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> result;
        // Fresh for each case, so an expected empty name shows that the call handed none back.
        std::string os_user;
        const bool named = REM_rewrite_parameter_block(c.block.data(), static_cast<uint16_t>(c.block.size()), false,
                                                       &result, &os_user);
        EXPECT_EQ(result, c.expected) << c.title;
        EXPECT_EQ(named, c.user_named) << c.title;
        EXPECT_EQ(os_user, c.os_user) << c.title;
        for (size_t at = 0; at + 1 < result.size(); at += 2u + result[at + 1])
            EXPECT_NE(result[at], qel_dpb_password) << c.title;
    }
}

TEST(ClientParameterBlock, ServiceBlockOfWrongVersionIsLoggedAndSent) {
    // The user name item still makes the call return true, and the block comes back byte for byte.
    // The last argument is null because this caller wants no system user name.
    const std::vector<uint8_t> block = {2, 1, qel_dpb_user_name, 1, 'u'};
    std::vector<uint8_t> result;
    EXPECT_TRUE(REM_rewrite_parameter_block(block.data(), 5, true, &result, nullptr));
    EXPECT_EQ(result, block);
}

TEST(ClientParameterBlock, AddedItems) {
    RemotePort port;
    port.kind = kPortTcp;
    // 258 has two different non-zero bytes, so the expected 2, 1, 0, 0 below proves a four-byte
    // value with its low byte first.
    port.dummy_interval = 0x0102;
    std::vector<uint8_t> block;
    // The block starts empty, so this first addition also writes the leading 1. The next one finds
    // a block already begun and appends just its item, here with length 0.
    REM_add_dummy_packet_interval(&port, &block);
    REM_add_working_directory(&block, "LOCALHOST");
    EXPECT_EQ(block, (std::vector<uint8_t>{1, qel_dpb_dummy_packet_interval, 4, 2, 1, 0, 0,
                                           qel_dpb_working_directory, 0}));
    // For these nodes the directory is not empty, and a port suffix makes no difference. The value
    // starts at offset 3, after the leading byte, the code and the length, so the length must
    // equal the block's size less 3.
    for (const char* node : {"localhost", "localhost/3051"}) {
        block.clear();
        REM_add_working_directory(&block, node);
        ASSERT_GT(block.size(), 3u) << node;
        EXPECT_EQ(block[2], block.size() - 3) << node;
    }
}

// The entries the dispatcher calls, through a vector of the caller's.
class ClientEntries : public ::testing::Test {
protected:
    void SetUp() override {
        REM_install_client();
        // With no delay between connect attempts, the tests that fail to connect do not wait.
        REM_set_connect_retry_delay_ms(0);
        // Taken after the install, so that whatever the install allocates is part of the baseline
        // and not counted as a leak.
        bytes_ = REMOTE_block_bytes();
    }
    void TearDown() override {
        // The delay outlives the fixture, so it is put back for tests that run later in the same
        // process.
        REM_set_connect_retry_delay_ms(2000);
        // Every handle ended and every object of the client freed.
        EXPECT_EQ(REM_handle_count(), 0u);
        EXPECT_EQ(REMOTE_block_bytes(), bytes_);
    }
    int64_t bytes_ = 0;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

TEST_F(ClientEntries, RefusalsBeforeAnyConnection) {
    uint32_t handle = 0;
    // Not a remote name: unavailable, and the engine is tried next.
    EXPECT_EQ(REM_attach_database(status, 0, "/data/db.kvb", &handle, 0, nullptr, "/data/db.kvb"), qel_unavailable);
    EXPECT_EQ(status[1], qel_unavailable);
    // A name past the 260-byte buffers is refused, never cut.
    const std::string long_name = "server:/" + std::string(300, 'd');
    // The name is 308 bytes long: 8 for the server part and 300 for the path.
    EXPECT_EQ(REM_attach_database(status, 0, long_name.c_str(), &handle, 0, nullptr, long_name.c_str()),
              qel_bad_db_format);
    // The vector runs in pairs of kind and value, so index 5 is the value of the third pair.
    EXPECT_EQ(status[5], qel_imp_exc);
    // A handle variable that is not 0.
    handle = 5;
    EXPECT_EQ(REM_attach_database(status, 0, "server:db", &handle, 0, nullptr, "server:db"), qel_bad_db_handle);
    // Handles that name nothing.
    uint32_t none = 0x00010001;
    // Each kind of handle is refused with its own code.
    EXPECT_EQ(REM_detach_database(status, &none), qel_bad_db_handle);
    EXPECT_EQ(REM_commit_transaction(status, &none), qel_bad_trans_handle);
    EXPECT_EQ(REM_release_request(status, &none), qel_bad_req_handle);
    // The refused attach left the caller's variable as it was.
    EXPECT_EQ(handle, 5u);
}

TEST_F(ClientEntries, UnknownHostIsAClearError) {
    uint32_t handle = 0;
    // The invalid top-level domain is reserved and never resolves, so the lookup fails on any
    // network.
    const char* name = "no-such-host.invalid:db";
    EXPECT_EQ(REM_attach_database(status, 0, name, &handle, 0, nullptr, name), qel_network_error);
    EXPECT_EQ(handle, 0u);
    bool lookup = false;
    // The lookup error is a secondary code whose place is not fixed, so the pairs are searched up
    // to the zero kind that ends the vector. The bound on at + 1 keeps the read of the value
    // inside the array.
    for (int at = 0; at + 1 < QEL_STATUS_LENGTH && status[at] != 0; at += 2)
        lookup = lookup || (status[at] == STATUS_ARG_CODE && status[at + 1] == qel_net_lookup_err);
    EXPECT_TRUE(lookup);
}

TEST_F(ClientEntries, DropAtVersionSevenIsUnsupported) {
    // The connection is put together by hand, with no server behind it. The test deletes neither
    // the port nor the database itself: REM_disconnect at the end must release them and the
    // handle, or the checks in TearDown fail.
    auto connection = std::make_shared<ClientConnection>();
    connection->port = new RemotePort();
    connection->port->protocol_version = 7;
    connection->port->state = kPortBroken;  // nothing goes on the wire
    connection->database = new RemoteDatabase();
    connection->database->port = connection->port;
    uint32_t handle = REM_new_handle(connection, connection->database);
    // The return value and the vector differ on purpose: the call returns unavailable while the
    // vector's first code says the feature is unsupported. The handle stays valid, and the next
    // call uses it.
    EXPECT_EQ(REM_drop_database(status, &handle), qel_unavailable);
    EXPECT_EQ(status[1], qel_wish_list);
    EXPECT_NE(handle, 0u);
    // A port that no longer works answers network_error, never waits.
    uint8_t buffer[16] = {};
    EXPECT_EQ(REM_database_info(status, handle, 1, buffer, sizeof buffer, buffer), qel_network_error);
    REM_disconnect(connection.get());
}

TEST_F(ClientEntries, ConnectAgreesTheNewestProtocol) {
    ServerProcess server;
    ASSERT_NE(server.port(), 0);
    const std::string node = "127.0.0.1/" + std::to_string(server.port());
    RemotePort* port = REM_connect_tcp(node, false, nullptr, 0, status);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->protocol_version, 10);
    EXPECT_NE(port->flags & PORT_symmetric, 0);
    EXPECT_NE(port->version_text.find("/P10"), std::string::npos);

    // One exchange through the connection's packet: the server's echo of
    // the information items, decoded no further than the caller's buffer.
    auto connection = std::make_shared<ClientConnection>();
    connection->port = port;
    connection->database = new RemoteDatabase();
    connection->database->port = port;
    port->context = connection->database;
    const uint8_t items[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Half the size of the eight items sent, so the echo has to be cut to the first four bytes.
    uint8_t buffer[4] = {};
    EXPECT_EQ(REM_info_exchange(connection.get(), status, WIRE_INFO_DATABASE, 9, 0, sizeof items, items,
                                sizeof buffer, buffer),
              0);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // The object number given to the exchange, 9, comes back in the echo.
    EXPECT_EQ(connection->packet.response.object, 9);
    REM_disconnect(connection.get());
    EXPECT_TRUE(server.wait_connections(0));
}

// The child server echoes the items of a database information request as
// its answer, so the items below stand for what a server answers.
TEST_F(ClientEntries, DatabaseInformationGainsTheClientsEntries) {
    ServerProcess server;
    RemotePort* port = REM_connect_tcp("127.0.0.1/" + std::to_string(server.port()), false, nullptr, 0, status);
    ASSERT_NE(port, nullptr);
    auto connection = std::make_shared<ClientConnection>();
    connection->port = port;
    connection->database = new RemoteDatabase();
    connection->database->port = port;
    port->context = connection->database;
    const uint32_t handle = REM_new_handle(connection, connection->database);

    // An item is a code, a two-byte length with the low byte first, and a value; in the first four
    // items the value starts with a count. The client adds one entry to each of these and must
    // raise both count and length. For the implementations, length 3 and count 1 with the pair 60,
    // 1 become length 5 and count 2 with 50, 3 appended. Item 99 and the closing 1 pass through
    // unchanged.
    const std::vector<uint8_t> answer = {4,  6, 0, 1, 4, 's', 'r', 'v', '1',  // database ids
                                         11, 3, 0, 1, 60, 1,                  // implementations
                                         12, 5, 0, 1, 3, 'V', '-', '1',       // versions
                                         13, 2, 0, 1, 7,                      // base levels
                                         99, 1, 0, 0xAA,                      // any other item
                                         1};
    char client_version[256] = {};
    vtd__client_version_text(client_version);
    const std::string version = std::string(client_version) + "/" + port->version_text;
    // The old value took 6 bytes; the added host entry needs a length byte and the name, hence 7
    // plus the host's size.
    std::vector<uint8_t> expected = {4, static_cast<uint8_t>(7 + port->host.size()), 0, 2, 4, 's', 'r', 'v', '1',
                                     static_cast<uint8_t>(port->host.size())};
    expected.insert(expected.end(), port->host.begin(), port->host.end());
    for (const uint8_t byte : {11, 5, 0, 2, 60, 1, 50, 3})
        expected.push_back(byte);
    for (const int byte : {12, static_cast<int>(6 + version.size()), 0, 2, 3, int{'V'}, int{'-'}, int{'1'},
                           static_cast<int>(version.size())})
        expected.push_back(static_cast<uint8_t>(byte));
    expected.insert(expected.end(), version.begin(), version.end());
    for (const uint8_t byte : {13, 3, 0, 2, 7, 1, 99, 1, 0, 0xAA, 1})
        expected.push_back(byte);

    // The filler differs from zero, so bytes the call did not write can be told from written ones.
    std::vector<uint8_t> buffer(200, 0xEE);
    ASSERT_EQ(REM_database_info(status, handle, static_cast<uint16_t>(answer.size()), answer.data(),
                                static_cast<uint16_t>(buffer.size()), buffer.data()),
              0)
        << status[1];
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(expected.size())), expected);

    // A buffer that holds the first item only ends with a truncation item
    // and is never written past.
    std::vector<uint8_t> small(20, 0xEE);
    // The call is told 16 bytes although the vector has 20, so a write past the end lands in
    // filler and not outside the vector.
    ASSERT_EQ(REM_database_info(status, handle, static_cast<uint16_t>(answer.size()), answer.data(), 16,
                                small.data()),
              0);
    // The first item takes 3 bytes of header and 7 plus the host's size of value. A five-character
    // host gives 15, which leaves one byte for the truncation item at index 15. A nine-character
    // host gives 19, which does not fit, so the truncation item comes at index 0.
    const size_t first = 3 + 7 + port->host.size();
    if (first + 1 <= 16) {
        EXPECT_EQ(small[first], 2);
    } else {
        EXPECT_EQ(small[0], 2);
    }
    EXPECT_EQ(small[16], 0xEE);
    REM_disconnect(connection.get());
}

TEST_F(ClientEntries, FailedAttachClosesItsPort) {
    ServerProcess server;
    // This server answers nothing but the hand-shake and its test echo: the
    // attach ends the connection, and the client closes its side.
    const std::string name = "127.0.0.1/" + std::to_string(server.port()) + ":/nowhere/db.kvb";
    const uint8_t dpb[] = {qel_dpb_version1, qel_dpb_password, 3, 'a', 'b', 'c'};
    uint32_t handle = 0;
    const QEL_STATUS code = REM_attach_database(status, 0, name.c_str(), &handle, sizeof dpb, dpb, name.c_str());
    // Which error the attach reports is left open; what matters is that it fails, leaves the
    // handle 0 and ends the connection.
    EXPECT_NE(code, 0);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(server.wait_connections(0));
    // The clear password never reached the log.
    EXPECT_EQ(server.log().find("abc"), std::string::npos);
}

}  // namespace
}  // namespace Kolvane
