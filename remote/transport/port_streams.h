// port_streams: the XDR stream operations every transport's two transfer
// buffers share, over the transport's own refill (receive) and write-out
// (send) of a buffer.
#pragma once

// A receive stream reads its buffer down and calls Refill when it runs
// empty; Refill points position at the new bytes and sets remaining, or
// answers false when no more come.  A send stream fills its buffer and
// calls Flush when it is full; Flush writes the filled part out and resets
// the buffer to empty, or answers false.  Longs are 4 bytes in network
// order; inline gives room only inside the current buffer.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "remote/wire/packet_codec.h"
#include "remote/wire/xdr.h"

namespace Kolvane {

template <bool (*Refill)(XdrStream*), bool (*Flush)(XdrStream*)>
struct PortStreams {
    static bool get_bytes(XdrStream* stream, void* destination, uint32_t length) {
        auto* to = static_cast<uint8_t*>(destination);
        while (length > 0) {
            if (stream->remaining <= 0 && !Refill(stream))
                return false;
            const uint32_t count = std::min(length, static_cast<uint32_t>(stream->remaining));
            std::memcpy(to, stream->position, count);
            stream->position += count;
            stream->remaining -= static_cast<int32_t>(count);
            to += count;
            length -= count;
        }
        return true;
    }

    static bool put_bytes(XdrStream* stream, const void* source, uint32_t length) {
        const auto* from = static_cast<const uint8_t*>(source);
        while (length > 0) {
            if (stream->remaining <= 0 && !Flush(stream))
                return false;
            const uint32_t count = std::min(length, static_cast<uint32_t>(stream->remaining));
            std::memcpy(stream->position, from, count);
            stream->position += count;
            stream->remaining -= static_cast<int32_t>(count);
            from += count;
            length -= count;
        }
        return true;
    }

    static bool get_long(XdrStream* stream, int32_t* value) {
        uint32_t unit = 0;
        if (!get_bytes(stream, &unit, sizeof unit))
            return false;
        *value = static_cast<int32_t>(ntohl(unit));
        return true;
    }

    static bool put_long(XdrStream* stream, const int32_t* value) {
        const uint32_t unit = htonl(static_cast<uint32_t>(*value));
        return put_bytes(stream, &unit, sizeof unit);
    }

    static uint32_t get_position(const XdrStream* stream) {
        return static_cast<uint32_t>(stream->position - stream->base);
    }

    static bool set_position(XdrStream* stream, uint32_t offset) {
        uint8_t* end = stream->position + stream->remaining;
        if (stream->base + offset > end)
            return false;
        stream->position = stream->base + offset;
        stream->remaining = static_cast<int32_t>(end - stream->position);
        return true;
    }

    static uint8_t* inline_bytes(XdrStream* stream, uint32_t length) {
        return stream->remaining >= 0 && length <= static_cast<uint32_t>(stream->remaining) ? stream->position
                                                                                            : nullptr;
    }

    static void destroy(XdrStream*) {}

    static constexpr XdrOperations kOperations = {get_long,     put_long,     get_bytes,    put_bytes,
                                                  get_position, set_position, inline_bytes, destroy};
};

// Points a port's two streams at `buffers` (twice `size` bytes, made here):
// receive empty, send with its whole half free.
inline void PORT_init_streams(XdrStream* receive, XdrStream* send, void* owner, std::vector<uint8_t>* buffers,
                              uint16_t size, const XdrOperations* operations) {
    buffers->assign(static_cast<size_t>(size) * 2, 0);
    receive->direction = XdrDirection::decode;
    receive->operations = operations;
    receive->owner = owner;
    receive->base = buffers->data();
    receive->position = receive->base;
    receive->remaining = 0;
    send->direction = XdrDirection::encode;
    send->operations = operations;
    send->owner = owner;
    send->base = buffers->data() + size;
    send->position = send->base;
    send->remaining = size;
}

// How encoding a packet into a send stream ended.
enum class PacketEncoding { done, taken_back, partly_sent };

// Encodes the packet into the send stream.  `writes` counts the buffers
// the port wrote out: a packet refused before any of its buffers left is
// taken back out of the stream (taken_back); once part of it is out the
// peer cannot find the next packet's start (partly_sent).
inline PacketEncoding PORT_encode_packet(XdrStream* stream, WirePacket* packet, const uint64_t& writes) {
    uint8_t* start = stream->position;
    const uint64_t before = writes;
    if (xdr_protocol(stream, packet))
        return PacketEncoding::done;
    if (writes != before)
        return PacketEncoding::partly_sent;
    stream->remaining += static_cast<int32_t>(stream->position - start);
    stream->position = start;
    return PacketEncoding::taken_back;
}

}  // namespace Kolvane
