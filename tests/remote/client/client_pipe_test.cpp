// The remote client over the named pipe of a server of this machine: the
// names that choose the pipe, and an attach, transactions and a request
// with the same answers as over TCP; a server's stop ends the connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "qvapi.h"
#include "remote/client/client_connect.h"
#include "remote/client/client_port.h"
#include "remote/client/client_start.h"
#include "remote/transport/pipe_port.h"
#include "remote/wire/packet_codec.h"
#include "tests/engine/requests/executor/blr_bytes.h"
#include "tests/remote/server/wire_session.h"

namespace Kolvane {
namespace {

using test::Bytes;
using test::operator+;
using test::int_literal;
using test::name_bytes;

// Message 0 (more flag, relation id) for every row of RDB$RELATIONS, then
// one with the flag 0.
Bytes relations_blr() {
    return Bytes{blr_version5, blr_begin, blr_message, 0, 2, 0, blr_long, 0, blr_short, 0,
                 blr_for,      blr_rse,   1,           blr_relation} +
           name_bytes("RDB$RELATIONS") + Bytes{0, blr_end, blr_send, 0, blr_begin, blr_assignment} + int_literal(1) +
           Bytes{blr_parameter, 0, 0, 0, blr_assignment, blr_field, 0} + name_bytes("RDB$RELATION_ID") +
           Bytes{blr_parameter, 0, 1, 0, blr_end, blr_send, 0, blr_assignment} + int_literal(0) +
           Bytes{blr_parameter, 0, 0, 0, blr_end, blr_eoc};
}

// What a session of the same calls answered, call by call.
struct Answers {
    std::vector<QEL_STATUS> codes;
    std::vector<int16_t> relation_ids;
    QEL_STATUS missing_file = 0;
    bool operator==(const Answers&) const = default;
};

class ClientOverPipes : public ::testing::Test {
protected:
    void SetUp() override { REM_install_client(); }
    void TearDown() override {
        server_.stop();
        EXPECT_EQ(REM_handle_count(), 0u);
    }

    std::string tcp_name(const std::string& file) const {
        return "127.0.0.1/" + std::to_string(server_.port()) + ":" + file;
    }
    static std::string pipe_name(const std::string& file) { return "\\\\.@wire" + file; }

    QEL_STATUS attach(const std::string& name, qel_db_handle* db) {
        const std::vector<uint8_t> login = test::wire_login_block();
        return qel_attach_database(status, 0, name.c_str(), db, static_cast<int16_t>(login.size()),
                                   reinterpret_cast<const char*>(login.data()));
    }

    // Attach, a committed and a rolled back transaction, the request's
    // rows, the detach, and an attach to a file that is not there.
    Answers session(const std::string& name, const std::string& missing) {
        Answers answers;
        qel_db_handle db = 0;
        answers.codes.push_back(attach(name, &db));
        EXPECT_EQ(server_.connections(), 1u) << name << " did not reach the server";
        qel_tr_handle transaction = 0;
        answers.codes.push_back(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr));
        answers.codes.push_back(qel_commit_retaining(status, &transaction));
        const Bytes blr = relations_blr();
        qel_req_handle request = 0;
        answers.codes.push_back(qel_compile_request(status, &db, &request, static_cast<uint16_t>(blr.size()),
                                                    reinterpret_cast<const char*>(blr.data())));
        answers.codes.push_back(qel_start_request(status, &request, &transaction, 0));
        for (int round = 0; round < 1000; ++round) {
            uint8_t message[8] = {};
            if (qel_receive(status, &request, 0, sizeof message, message, 0) != 0) {
                answers.codes.push_back(status[1]);
                break;
            }
            int32_t more = 0;
            int16_t id = 0;
            std::memcpy(&more, message, 4);
            std::memcpy(&id, message + 4, 2);
            if (more == 0)
                break;
            answers.relation_ids.push_back(id);
        }
        answers.codes.push_back(qel_release_request(status, &request));
        answers.codes.push_back(qel_commit_transaction(status, &transaction));
        answers.codes.push_back(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr));
        answers.codes.push_back(qel_rollback_transaction(status, &transaction));
        answers.codes.push_back(qel_detach_database(status, &db));
        qel_db_handle none = 0;
        answers.missing_file = attach(missing, &none);
        return answers;
    }

    test::WireDatabase database_;
    test::WireServer server_{"\\\\.@wire"};
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
};

TEST_F(ClientOverPipes, NamesOfThisMachineChooseThePipe) {
    const std::string host = plat::computer_name(nullptr);
    struct {
        std::string name;
        const char* node;
        const char* path;
    } cases[] = {
        {"\\\\.@wire/data/db.kvb", ".@wire", "/data/db.kvb"},
        {"//./data/db.kvb", ".", "/data/db.kvb"},
        {"\\\\" + host + "\\data\\db.kvb", "", "\\data\\db.kvb"},
    };
    for (const auto& c : cases) {
        const ClientTarget target = REM_choose_transport(c.name.c_str(), c.name.size());
        EXPECT_EQ(target.transport, ClientTransport::pipe) << c.name;
        EXPECT_EQ(target.node, *c.node ? std::string(c.node) : host) << c.name;
        EXPECT_EQ(target.path, c.path) << c.name;
        EXPECT_TRUE(REM_local_node(target.node)) << c.name;
    }
    EXPECT_FALSE(REM_local_node("faraway@wire"));
    // Another machine's pipe is not reached: the engine is tried next.
    qel_db_handle db = 0;
    EXPECT_EQ(REM_attach_database(status, 0, "\\\\faraway\\share\\db.kvb", &db, 0, nullptr, nullptr),
              qel_unavailable);
    EXPECT_EQ(db, 0u);
}

TEST_F(ClientOverPipes, TheSameAnswersAsOverTcp) {
    const std::string missing = database_.path("missing.kdb");
    const Answers over_tcp = session(tcp_name(database_.file()), tcp_name(missing));
    const Answers over_pipe = session(pipe_name(database_.file()), pipe_name(missing));
    EXPECT_EQ(over_tcp.codes, std::vector<QEL_STATUS>(over_tcp.codes.size(), 0));
    EXPECT_FALSE(over_tcp.relation_ids.empty());
    EXPECT_NE(over_tcp.missing_file, 0);
    EXPECT_NE(over_tcp.missing_file, qel_network_error);
    EXPECT_EQ(over_pipe, over_tcp);
    // The local host's name reaches the same pipe.
    const std::string by_host = "\\\\" + plat::computer_name(nullptr) + "@wire" + database_.file();
    qel_db_handle db = 0;
    ASSERT_EQ(attach(by_host, &db), 0) << status[1];
    EXPECT_EQ(qel_detach_database(status, &db), 0);
    EXPECT_TRUE(server_.wait_connections(0));
}

TEST_F(ClientOverPipes, NoServerOnThePipeIsANetworkError) {
    qel_db_handle db = 0;
    EXPECT_EQ(attach("\\\\.@nobody" + database_.file(), &db), qel_network_error);
    EXPECT_EQ(status[5], qel_net_connect_err);
    EXPECT_EQ(db, 0u);
}

TEST_F(ClientOverPipes, TheServersStopEndsTheConnection) {
    qel_db_handle db = 0;
    ASSERT_EQ(attach(pipe_name(database_.file()), &db), 0) << status[1];
    EXPECT_EQ(server_.connections(), 1u);
    server_.stop();
    qel_tr_handle transaction = 0;
    EXPECT_NE(qel_start_transaction(status, &transaction, 1, &db, 0, nullptr), 0);
    qel_detach_database(status, &db);  // frees the client's side
}

// A pipe server that rejects every connect request and notes how many
// offers each one carried.
std::vector<int> offers_until_rejected(bool verify, int connections) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    RemotePort* listener = PIPE_listen("\\\\.@rejects", PIPE_read_settings(), status);
    if (listener == nullptr) {
        ADD_FAILURE() << "listen: " << status[1];
        return {};
    }
    std::vector<int> counts;
    std::thread server([&] {
        for (int served = 0; served < connections; ++served) {
            if (plat::wait_socket(listener->handle, false, 10000, nullptr) != plat::WaitResult::ready)
                return;
            RemotePort* port = PIPE_accept_connection(listener);
            if (port == nullptr)
                return;
            WirePacket connect;
            if (PIPE_receive(port, &connect) != nullptr && connect.operation == WIRE_CONNECT)
                counts.push_back(connect.connect.count);
            WIRE_free_packet(&connect);
            WirePacket reject;
            reject.operation = WIRE_REJECT;
            PIPE_send(port, &reject);
            PIPE_disconnect(port);
        }
    });
    EXPECT_EQ(REM_connect_pipe(".@rejects", verify, nullptr, 0, status), nullptr);
    EXPECT_EQ(status[1], qel_connect_reject);
    server.join();
    PIPE_disconnect(listener);
    return counts;
}

TEST(ClientPipeOffers, RejectedOffersTryTheOlderTablesUnlessVerificationIsAsked) {
    EXPECT_EQ(offers_until_rejected(false, 3), (std::vector<int>{6, 4, 2}));
    EXPECT_EQ(offers_until_rejected(true, 1), (std::vector<int>{6}));
}

}  // namespace
}  // namespace Kolvane
