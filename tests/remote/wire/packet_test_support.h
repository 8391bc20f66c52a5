// packet_test_support.h: packets to and from byte vectors through in-memory
// streams, and big-endian units written by hand, for the codec's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "remote/wire/packet_codec.h"
#include "remote/wire/xdr.h"

namespace Kolvane::test {

using Bytes = std::vector<uint8_t>;

// The packet's bytes, or an empty vector when the codec refuses it.
// `owner` becomes the stream's owner (the port, for forms that need one).
inline Bytes encode_packet(WirePacket* packet, void* owner = nullptr, uint32_t room = 1 << 20) {
    Bytes buffer(room);
    XdrStream stream;
    xdrmem_create(&stream, buffer.data(), room, XDR_ENCODE);
    stream.owner = owner;
    if (!xdr_protocol(&stream, packet)) {
        return {};
    }
    buffer.resize(XDR_position(&stream));
    return buffer;
}

// Decodes `bytes` into `packet`; true when the codec accepts them.  When
// `consumed` is given it receives the bytes the decode read.
inline bool decode_packet(const Bytes& bytes, WirePacket* packet, void* owner = nullptr, uint32_t* consumed = nullptr) {
    Bytes copy = bytes;
    XdrStream stream;
    xdrmem_create(&stream, copy.data(), static_cast<uint32_t>(copy.size()), XDR_DECODE);
    stream.owner = owner;
    const bool accepted = xdr_protocol(&stream, packet);
    if (consumed != nullptr) {
        *consumed = XDR_position(&stream);
    }
    return accepted;
}

// Big-endian 4-byte units, as the wire carries them.
inline Bytes units(std::initializer_list<uint32_t> values) {
    Bytes bytes;
    for (const uint32_t value : values) {
        bytes.push_back(static_cast<uint8_t>(value >> 24));
        bytes.push_back(static_cast<uint8_t>(value >> 16));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

inline Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Raw bytes followed by zero padding to a multiple of 4.
inline Bytes padded(std::string_view text) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    return bytes;
}

}  // namespace Kolvane::test
