// The offer choice of the hand-shake and what the answer to a connect does
// to the port.
#include "remote/server/connection_handshake.h"

#include <gtest/gtest.h>

#include "tests/remote/server/memory_port.h"

namespace Kolvane {
namespace {

using test::kFirstTable;
using test::kSecondTable;
using test::kThirdTable;

// One row of the choice table. The version, architecture and type are compared only when accepted
// is true, so rows that expect no choice carry zeros there.
struct ChoiceCase {
    const char* name;
    // Each offer reads version, architecture, two type numbers and weight; the second type number
    // is the one the expected type follows, up to the cap of 4.
    std::vector<ProtocolOffer> offers;
    bool accepted;
    int16_t version;
    int32_t architecture;
    uint16_t type;
};

TEST(ConnectionHandshake, OfferChoiceTable) {
    // Weight decides among qualifying offers. At 4 against 4 the later one wins, giving version 8.
    // A weight of -1 counts as a very large unsigned number, so it beats 5 and version 10 is
    // chosen.
    const ChoiceCase cases[] = {
        {"first table", kFirstTable, true, 10, 29, 3},
        {"second table", kSecondTable, true, 7, 29, 3},
        {"third table", kThirdTable, true, 4, 29, 3},
        {"equal weights take the later", {{10, 1, 2, 3, 4}, {8, 29, 2, 3, 4}}, true, 8, 29, 3},
        {"heaviest wins wherever it stands", {{9, 29, 2, 3, 7}, {10, 1, 2, 3, 4}}, true, 9, 29, 3},
        {"weights compare unsigned", {{10, 1, 2, 3, -1}, {8, 29, 2, 3, 5}}, true, 10, 1, 3},
        {"weight 0 still qualifies", {{5, 1, 2, 2, 0}}, true, 5, 1, 2},
        {"type capped at 4", {{10, 29, 2, 5, 1}}, true, 10, 29, 4},
        {"type 4 kept", {{10, 29, 2, 4, 1}}, true, 10, 29, 4},
        {"unqualified heavier offers pass", {{11, 29, 2, 3, 9}, {6, 5, 2, 3, 9}, {6, 1, 2, 3, 1}}, true, 6, 1, 3},
        {"version 11 never qualifies", {{11, 29, 2, 3, 5}}, false, 0, 0, 0},
        {"version 2 never qualifies", {{2, 29, 2, 3, 5}}, false, 0, 0, 0},
        {"architecture 5 never qualifies", {{10, 5, 2, 3, 5}}, false, 0, 0, 0},
        {"only unqualified offers", {{11, 1, 2, 3, 5}, {2, 29, 2, 3, 5}, {10, 5, 2, 3, 5}}, false, 0, 0, 0},
        {"no offers", {}, false, 0, 0, 0},
    };
    for (const ChoiceCase& c : cases) {
        WirePacket packet;
        test::make_connect(&packet, c.offers);
        const ProtocolChoice choice = SRVR_choose_protocol(packet.connect);
        EXPECT_EQ(choice.accepted, c.accepted) << c.name;
        if (!c.accepted)
            continue;
        EXPECT_EQ(choice.version, c.version) << c.name;
        EXPECT_EQ(choice.architecture, c.architecture) << c.name;
        EXPECT_EQ(choice.type, c.type) << c.name;
    }
}

TEST(ConnectionHandshake, CountOutsideTheOffersIsNone) {
    // The choice table shows that kFirstTable is accepted, so a refusal here can only come from
    // the count.
    for (const int16_t count : {int16_t{-1}, int16_t{11}, int16_t{32767}}) {
        WirePacket packet;
        test::make_connect(&packet, kFirstTable);
        packet.connect.count = count;
        EXPECT_FALSE(SRVR_choose_protocol(packet.connect).accepted) << count;
    }
}

struct AcceptCase {
    std::vector<ProtocolOffer> offers;
    uint16_t version;
    // Compared as a whole with the port's flags, so an extra flag fails the row just as a missing
    // one does.
    uint16_t flags;
    const char* version_text;
};

TEST(ConnectionHandshake, AcceptSetsVersionFlagsAndText) {
    // The rows separate what sets each flag. Type 2 expects both PORT_no_batching and PORT_no_oob,
    // type 3 only PORT_no_oob, and type 4 neither. The last row offers type 9, which is capped at
    // 4, so PORT_symmetric stands alone.
    const AcceptCase cases[] = {
        {kFirstTable, 10, PORT_symmetric | PORT_no_oob, "tcp (test)/P10"},
        {{{8, 1, 2, 2, 1}}, 8, PORT_no_batching | PORT_no_oob, "tcp (test)/P8"},
        {{{7, 1, 2, 4, 1}}, 7, 0, "tcp (test)/P7"},
        {{{10, 29, 2, 9, 1}}, 10, PORT_symmetric, "tcp (test)/P10"},
    };
    for (const AcceptCase& c : cases) {
        test::MemoryPort port;
        WirePacket received, reply;
        test::make_connect(&received, c.offers);
        EXPECT_EQ(SRVR_accept_connect(&port, &received, &reply), ConnectOutcome::accepted);
        EXPECT_EQ(port.protocol_version, c.version);
        EXPECT_EQ(port.flags, c.flags);
        EXPECT_EQ(port.version_text, c.version_text);
        // An assertion, because decoding packet 0 below needs one to have been sent.
        ASSERT_EQ(port.sent.size(), 1u);
        WirePacket answer;
        ASSERT_TRUE(port.decode_sent(0, &answer));
        EXPECT_EQ(answer.operation, WIRE_ACCEPT);
        EXPECT_EQ(answer.accept.version, static_cast<int16_t>(c.version));
        WIRE_free_packet(&answer);
    }
}

TEST(ConnectionHandshake, RejectAndRefusalLeaveThePortAtVersionZero) {
    // The first row fails on its version 11 offer. The second has offers that qualify, so only the
    // identification can stop it.
    struct {
        bool refuse;
        std::vector<ProtocolOffer> offers;
        ConnectOutcome outcome;
    } cases[] = {
        {false, {{11, 29, 2, 3, 5}}, ConnectOutcome::rejected},
        {true, kFirstTable, ConnectOutcome::refused},
    };
    for (const auto& c : cases) {
        test::MemoryPort port;
        // Set before the accept call, which is where the identification is judged.
        port.refuse_identification = c.refuse;
        WirePacket received, reply;
        test::make_connect(&received, c.offers);
        EXPECT_EQ(SRVR_accept_connect(&port, &received, &reply), c.outcome);
        EXPECT_EQ(port.protocol_version, 0);
        EXPECT_EQ(port.flags, 0);
        // The text keeps its initial form: the "/P" suffix with the version appears only after an
        // accept.
        EXPECT_EQ(port.version_text, "tcp (test)");
        ASSERT_EQ(port.sent.size(), 1u);
        // Both failures send the same operation, so only the returned outcome tells them apart.
        EXPECT_EQ(port.sent_operation(0), WIRE_REJECT);
    }
}

}  // namespace
}  // namespace Kolvane
