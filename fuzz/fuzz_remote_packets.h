// fuzz_remote_packets.h: the round trip every packet fuzz target runs: a
// packet of one of the group's operations decoded from arbitrary bytes,
// encoded again and decoded again to the same value, then freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "remote/wire/packet_codec.h"
#include "remote/wire/xdr.h"

namespace Kolvane::fuzz {

// The first input byte picks one of `operations`; the rest are the bytes
// after its operation unit.  `owner` becomes the streams' owner (a port for
// forms that carry data messages); `prepare` sets what a packet holds off
// the wire before each decode.  Traps when a decoded packet does not encode,
// or does not decode again to the same value; with a port, the second
// decode must also leave the port's messages as the first did, so the
// packet encodes to the same bytes again.
inline void packet_round_trip(const int32_t* operations, size_t count, const uint8_t* data, size_t size,
                              void* owner = nullptr, void (*prepare)(WirePacket*) = nullptr) {
    if (size == 0 || count == 0) {
        return;
    }
    const uint32_t operation = static_cast<uint32_t>(operations[data[0] % count]);
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(operation >> 24), static_cast<uint8_t>(operation >> 16),
                                  static_cast<uint8_t>(operation >> 8), static_cast<uint8_t>(operation)};
    bytes.insert(bytes.end(), data + 1, data + size);

    WirePacket first;
    if (prepare != nullptr) {
        prepare(&first);
    }
    XdrStream stream;
    xdrmem_create(&stream, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_DECODE);
    stream.owner = owner;
    if (xdr_protocol(&stream, &first)) {
        // A decoded value never needs more bytes than it came in.
        std::vector<uint8_t> again(bytes.size() + 4);
        xdrmem_create(&stream, again.data(), static_cast<uint32_t>(again.size()), XDR_ENCODE);
        stream.owner = owner;
        if (!xdr_protocol(&stream, &first)) {
            __builtin_trap();
        }
        again.resize(XDR_position(&stream));
        WirePacket second;
        if (prepare != nullptr) {
            prepare(&second);
        }
        xdrmem_create(&stream, again.data(), static_cast<uint32_t>(again.size()), XDR_DECODE);
        stream.owner = owner;
        if (!xdr_protocol(&stream, &second) || XDR_position(&stream) != again.size() ||
            !WIRE_packets_equal(first, second)) {
            __builtin_trap();
        }
        if (owner != nullptr) {
            std::vector<uint8_t> third(again.size() + 4);
            xdrmem_create(&stream, third.data(), static_cast<uint32_t>(third.size()), XDR_ENCODE);
            stream.owner = owner;
            if (!xdr_protocol(&stream, &second)) {
                __builtin_trap();
            }
            third.resize(XDR_position(&stream));
            if (third != again) {
                __builtin_trap();
            }
        }
        WIRE_free_packet(&second);
    }
    WIRE_free_packet(&first);
}

}  // namespace Kolvane::fuzz
