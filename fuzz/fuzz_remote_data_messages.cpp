// fuzz_remote_data_messages.cpp: a data message comes from the peer.  The
// input is a BLR (its length in the first byte, its bytes next) whose first
// message gives the layout, a flags byte (bit 0: a symmetric port; bit 1:
// decode a slice whose element is that message's first field instead), and
// the wire bytes.  Whatever decodes must pass the soundness checks,
// re-encode, and decode again to the same value; nothing is read or written
// outside the buffers, and nothing allocated is left behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/config/config.h"
#include "remote/wire/data_messages.h"
#include "remote/wire/message_formats.h"

using namespace Kolvane;

namespace {

// The slice description of an array of the BLR field's type.
std::vector<uint8_t> slice_sdl(const std::vector<uint8_t>& blr) {
    // version 5, begin, message, number, count (2): the first field from 6.
    std::vector<uint8_t> sdl = {1, 6, 1};
    if (blr.size() > 6)
        sdl.insert(sdl.end(), blr.begin() + 6, blr.end());
    sdl.push_back(255);
    return sdl;
}

// Encodes the message -> the wire bytes.
std::vector<uint8_t> encode_message(RemotePort* port, RemoteMessage* message, const MessageFormat* format,
                                    size_t room) {
    std::vector<uint8_t> out(room);
    XdrStream encode;
    xdrmem_create(&encode, out.data(), static_cast<uint32_t>(out.size()), XDR_ENCODE);
    encode.owner = port;
    if (!xdr_request(&encode, message, format))
        __builtin_trap();
    out.resize(XDR_position(&encode));
    return out;
}

// Decode, encode, decode again, encode again: both encodings must be the
// same bytes (the value survives; a CSTRING's bytes past its NUL are no
// part of it).
bool message_round_trip(RemotePort* port, const MessageFormat* format, const std::vector<uint8_t>& wire) {
    RemoteMessage* first = REMOTE_make_ring(format->message_length, 0);
    RemoteMessage* second = REMOTE_make_ring(format->message_length, 0);
    std::vector<uint8_t> in(wire);
    XdrStream stream;
    xdrmem_create(&stream, in.data(), static_cast<uint32_t>(in.size()), XDR_DECODE);
    stream.owner = port;
    bool same = true;
    if (xdr_request(&stream, first, format)) {
        if (!MSG_message_is_sound(*format, first->address))
            __builtin_trap();
        const size_t room = in.size() + format->network_length + 4 * format->fields.size() + 16;
        std::vector<uint8_t> once = encode_message(port, first, format, room);
        XdrStream again;
        xdrmem_create(&again, once.data(), static_cast<uint32_t>(once.size()), XDR_DECODE);
        again.owner = port;
        if (!xdr_request(&again, second, format))
            __builtin_trap();
        same = encode_message(port, second, format, room) == once;
    }
    REMOTE_release_messages(first);
    REMOTE_release_messages(second);
    return same;
}

// Encodes the slice -> the wire bytes.
std::vector<uint8_t> encode_slice(RemotePort* port, SliceData* slice, const std::vector<uint8_t>& sdl) {
    std::vector<uint8_t> out(8 + uint64_t{slice->length} * 4);
    XdrStream encode;
    xdrmem_create(&encode, out.data(), static_cast<uint32_t>(out.size()), XDR_ENCODE);
    encode.owner = port;
    if (!xdr_slice(&encode, slice, sdl.data(), static_cast<uint32_t>(sdl.size())))
        __builtin_trap();
    out.resize(XDR_position(&encode));
    return out;
}

// The same fixed point for a slice, decoded into storage of its own.
bool slice_round_trip(RemotePort* port, const std::vector<uint8_t>& sdl, const std::vector<uint8_t>& wire) {
    std::vector<uint8_t> in(wire);
    XdrStream stream;
    xdrmem_create(&stream, in.data(), static_cast<uint32_t>(in.size()), XDR_DECODE);
    stream.owner = port;
    stream.allocation_limit = 1 << 20;
    SliceData slice;
    bool same = true;
    if (xdr_slice(&stream, &slice, sdl.data(), static_cast<uint32_t>(sdl.size()))) {
        std::vector<uint8_t> once = encode_slice(port, &slice, sdl);
        XdrStream again;
        xdrmem_create(&again, once.data(), static_cast<uint32_t>(once.size()), XDR_DECODE);
        again.owner = port;
        SliceData back;
        if (!xdr_slice(&again, &back, sdl.data(), static_cast<uint32_t>(sdl.size())))
            __builtin_trap();
        same = encode_slice(port, &back, sdl) == once;
        MSG_release_slice(&back);
    }
    stream.direction = XDR_FREE;
    xdr_slice(&stream, &slice, sdl.data(), static_cast<uint32_t>(sdl.size()));
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t blr_length = std::min<size_t>(data[0], size - 2);
    const std::vector<uint8_t> blr(data + 1, data + 1 + blr_length);
    const uint8_t flags = data[1 + blr_length];
    const std::vector<uint8_t> wire(data + 2 + blr_length, data + size);
    const int64_t before = REMOTE_block_bytes();
    {
        RemotePort port;
        port.flags = (flags & 1) ? PORT_symmetric : 0;
        if (flags & 2) {
            if (!slice_round_trip(&port, slice_sdl(blr), wire))
                __builtin_trap();
        } else {
            RemoteMessage* messages = nullptr;
            if (PARSE_messages(blr.data(), static_cast<uint32_t>(blr.size()), &messages) == MessageParse::parsed &&
                messages != nullptr) {
                if (!message_round_trip(&port, messages->parsed_format, wire))
                    __builtin_trap();
            }
            REMOTE_release_messages(messages);
        }
    }
    if (REMOTE_block_bytes() != before)
        __builtin_trap();
    return 0;
}
