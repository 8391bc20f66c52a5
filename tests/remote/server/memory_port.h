// memory_port.h: a port without a socket for the packet server's tests:
// what the server sends is kept as encoded bytes and decoded back on demand,
// and the server log of the test's configuration root is read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "remote/wire/packet_codec.h"
#include "remote/wire/user_identification.h"
#include "remote/wire/wire_packet.h"
#include "remote/wire/xdr.h"
#include "tests/support/scratch.h"

namespace Kolvane::test {

struct MemoryPort : RemotePort {
    MemoryPort() {
        version_text = "tcp (test)";
        connection_name = "test";
        operations.send = &send_bytes;
        operations.accept = &accept_user;
    }

    // Every packet sent, as its bytes.
    std::vector<std::vector<uint8_t>> sent;
    bool refuse_identification = false;

    // The packet sent `index`-th, decoded into `packet` (freed by the caller).
    bool decode_sent(size_t index, WirePacket* packet) const {
        if (index >= sent.size())
            return false;
        std::vector<uint8_t> bytes = sent[index];
        XdrStream stream;
        xdrmem_create(&stream, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_DECODE);
        return xdr_protocol(&stream, packet) && XDR_position(&stream) == bytes.size();
    }

    // The operation of the packet sent `index`-th (0 when none was).
    int32_t sent_operation(size_t index) const {
        WirePacket packet;
        const bool decoded = decode_sent(index, &packet);
        const int32_t operation = decoded ? packet.operation : 0;
        WIRE_free_packet(&packet);
        return operation;
    }

private:
    static bool send_bytes(RemotePort* port, WirePacket* packet) {
        std::vector<uint8_t> buffer(65536);
        XdrStream stream;
        xdrmem_create(&stream, buffer.data(), static_cast<uint32_t>(buffer.size()), XDR_ENCODE);
        if (!xdr_protocol(&stream, packet))
            return false;
        buffer.resize(XDR_position(&stream));
        static_cast<MemoryPort*>(port)->sent.push_back(std::move(buffer));
        return true;
    }
    static bool accept_user(RemotePort* port, WirePacket* connect) {
        const CountedString& items = connect->connect.user_id;
        port->user_name = WIRE_connection_user(WIRE_read_user_identification(items.address, items.length));
        return !static_cast<MemoryPort*>(port)->refuse_identification;
    }
};

// A connect request carrying `offers` {version, architecture, min, max, weight}.
inline void make_connect(WirePacket* packet, const std::vector<ProtocolOffer>& offers) {
    packet->operation = WIRE_CONNECT;
    packet->connect.operation = WIRE_ATTACH;
    packet->connect.version = 2;
    packet->connect.architecture = kArchitectureSymmetric;
    packet->connect.count = static_cast<int16_t>(offers.size());
    for (size_t i = 0; i < offers.size() && i < static_cast<size_t>(kWireMaxOffers); ++i)
        packet->connect.offers[i] = offers[i];
}

// The three offer tables a TCP client tries, in its order.
inline const std::vector<ProtocolOffer> kFirstTable = {
    {8, 1, 2, 3, 2}, {8, 29, 2, 3, 3}, {10, 1, 2, 3, 4}, {10, 29, 2, 3, 5}};
inline const std::vector<ProtocolOffer> kSecondTable = {
    {6, 1, 2, 3, 2}, {6, 29, 2, 3, 3}, {7, 1, 2, 3, 4}, {7, 29, 2, 3, 5}};
inline const std::vector<ProtocolOffer> kThirdTable = {
    {3, 1, 2, 3, 2}, {3, 29, 2, 3, 3}, {4, 1, 2, 3, 4}, {4, 29, 2, 3, 5}};

// The server log of this process's configuration root.
inline std::string server_log() {
    const char* root = std::getenv("KOLVANE");
    return root ? read_file(std::string(root) + "/kolvane.log") : std::string();
}

}  // namespace Kolvane::test
