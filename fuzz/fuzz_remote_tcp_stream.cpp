// fuzz_remote_tcp_stream.cpp: the bytes a client sends, decoded packet by
// packet through a server connection's TCP stream with a small transfer
// buffer, must give the packets an in-memory stream gives for the same
// bytes: the same packets in the same order, refused at the same place.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "remote/transport/tcp_io.h"
#include "remote/transport/tcp_state.h"
#include "remote/wire/packet_codec.h"
#include "remote/wire/xdr.h"

using namespace Kolvane;

namespace {

constexpr int kMostPackets = 64;

// The server log goes to a scratch root removed at exit.
void make_scratch_root() {
    static std::string directory;
    if (!directory.empty()) {
        return;
    }
    std::string pattern = "/tmp/ko_fuzz_tcp_stream_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    directory = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    });
    setenv("KOLVANE", directory.c_str(), 1);
    CONF_set_file_optional(true);
}

// The packet encoded again over the port it came from, as the comparison
// of two decodes; empty when it does not encode (the codec's own round trip
// is its fuzz targets' concern, the same result from both streams is this
// one's).
std::vector<uint8_t> encoded(WirePacket* packet, RemotePort* port) {
    std::vector<uint8_t> buffer(1 << 17);
    XdrStream stream;
    xdrmem_create(&stream, buffer.data(), static_cast<uint32_t>(buffer.size()), XDR_ENCODE);
    stream.owner = port;
    if (!xdr_protocol(&stream, packet)) {
        return {};
    }
    buffer.resize(XDR_position(&stream));
    return buffer;
}

std::vector<std::vector<uint8_t>> through_memory(std::vector<uint8_t> bytes) {
    std::vector<std::vector<uint8_t>> packets;
    RemotePort port;  // an owner with no objects, as the connection's
    XdrStream stream;
    xdrmem_create(&stream, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_DECODE);
    stream.owner = &port;
    while (packets.size() < kMostPackets) {
        WirePacket packet;
        const bool accepted = xdr_protocol(&stream, &packet);
        if (accepted && packet.operation != WIRE_DUMMY) {
            packets.push_back(encoded(&packet, &port));
        }
        WIRE_free_packet(&packet);
        if (!accepted) {
            break;
        }
    }
    return packets;
}

std::vector<std::vector<uint8_t>> through_tcp(const std::vector<uint8_t>& bytes, uint16_t buffer_size) {
    std::vector<std::vector<uint8_t>> packets;
    auto* port = new TcpPort;
    port->buffer_size = buffer_size;
    TCP_init_streams(port);
    port->handle = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the stream never reads it
    port->loop_driven.store(true);
    port->input.assign(bytes.begin(), bytes.end());
    port->input_closed = true;
    while (packets.size() < kMostPackets) {
        WirePacket packet;
        if (TCP_receive(port, &packet) == nullptr) {
            break;
        }
        packets.push_back(encoded(&packet, port));
        WIRE_free_packet(&packet);
    }
    delete port;
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    make_scratch_root();
    const uint16_t buffer_size = static_cast<uint16_t>(4 + data[0] % 61);
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const auto expected = through_memory(bytes);
    const auto got = through_tcp(bytes, buffer_size);
    // The memory stream stops at the cap as well; below it the two agree.
    if (got != expected) {
        __builtin_trap();
    }
    return 0;
}
