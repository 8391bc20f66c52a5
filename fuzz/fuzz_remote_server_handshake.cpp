// fuzz_remote_server_handshake.cpp: the bytes a client sends on a new
// connection, before and during the hand-shake, decoded packet by packet and
// served by the packet server as a connection would be, until it ends.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "remote/server/packet_dispatch.h"
#include "remote/wire/packet_codec.h"
#include "remote/wire/user_identification.h"
#include "remote/wire/xdr.h"

using namespace Kolvane;

namespace {

// The server log goes to a scratch root removed at exit.
void make_scratch_root() {
    static std::string directory;
    if (!directory.empty())
        return;
    std::string pattern = "/tmp/ko_fuzz_server_handshake_XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    directory = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    });
    setenv("KOLVANE", directory.c_str(), 1);
    CONF_set_file_optional(true);
}

// A port whose answers are encoded and dropped; a refused encode is a fault
// of the server's own packet.
struct FuzzPort : RemotePort {
    FuzzPort() {
        version_text = "tcp (fuzz)";
        operations.send = &send;
        operations.accept = &accept;
    }
    uint32_t answers = 0;
    static bool send(RemotePort* port, WirePacket* packet) {
        std::vector<uint8_t> buffer(8192);
        XdrStream stream;
        xdrmem_create(&stream, buffer.data(), static_cast<uint32_t>(buffer.size()), XDR_ENCODE);
        if (!xdr_protocol(&stream, packet))
            __builtin_trap();
        ++static_cast<FuzzPort*>(port)->answers;
        return true;
    }
    static bool accept(RemotePort* port, WirePacket* connect) {
        const CountedString& items = connect->connect.user_id;
        port->user_name = WIRE_connection_user(WIRE_read_user_identification(items.address, items.length));
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    make_scratch_root();
    std::vector<uint8_t> bytes(data, data + size);
    XdrStream stream;
    xdrmem_create(&stream, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_DECODE);
    FuzzPort port;
    for (;;) {
        WirePacket received, send;
        if (!xdr_protocol(&stream, &received)) {
            WIRE_free_packet(&received);
            break;  // a refused packet ends the connection in the transport
        }
        const uint16_t version_before = port.protocol_version;
        const uint32_t answers_before = port.answers;
        const PacketOutcome outcome = SRVR_process_packet(&port, &received, &send);
        const int32_t operation = received.operation;
        WIRE_free_packet(&received);
        WIRE_free_packet(&send);
        // Nothing but the one connect is answered at version 0, and the
        // version is set once, to a version the server speaks.
        if (version_before == 0 && operation != WIRE_CONNECT &&
            (outcome != PacketOutcome::ended || port.answers != answers_before))
            __builtin_trap();
        if (version_before != 0 && port.protocol_version != version_before)
            __builtin_trap();
        if (port.protocol_version != 0 && (port.protocol_version < 3 || port.protocol_version > 10))
            __builtin_trap();
        if (operation == WIRE_CONNECT && version_before != 0 && outcome != PacketOutcome::ended)
            __builtin_trap();
        if (outcome == PacketOutcome::ended)
            break;
    }
    return 0;
}
