// tcp_io.cpp: the XDR stream operations of a TCP port, the waits of its
// reads and writes, and the receive and send operations over the codec.
#include "remote/transport/tcp_io.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/net.h"
#include "remote/transport/port_streams.h"
#include "remote/wire/packet_codec.h"

namespace Kolvane {
namespace {

// Moves packets between the codec and a socket: xdr_protocol pulls bytes through refill and pushes
// them through write_buffer, and TCP_receive and TCP_send wrap one such pass with deadlines or
// locking. Refilling has two sources: take_input copies bytes the loop queued under TcpPort::lock,
// while read_socket reads the handle itself. Sending goes straight to the socket from the calling
// thread under send_lock, for loop-driven ports too. Encoding also copies the port's version and
// dummy interval into atomics, from which the loop works out its time-outs.
constexpr uint16_t kFirstVersionWithDummies = 8;
constexpr int kMillisecondsPerSecond = 1000;

// The owner was stored as a RemotePort pointer, so it must be cast back to that type before going
// down to TcpPort.
TcpPort* port_of(const XdrStream* stream) { return static_cast<TcpPort*>(static_cast<RemotePort*>(stream->owner)); }

int send_timeout_of(const TcpPort* port) {
    return (port->flags & PORT_event_channel) != 0 ? port->settings.event_send_timeout_ms
                                                   : port->settings.send_timeout_ms;
}

// ---- receiving ----

// Bytes of a loop-driven port: what the loop read for it, waiting while
// the packet under way is incomplete until its deadline.
int32_t take_input(TcpPort* port, uint8_t* buffer, uint32_t size) {
    // This lock guards input, input_closed and end against the loop, which appends from its own
    // thread. It is dropped before each TCP_end and TCP_wake_loop call below.
    std::unique_lock guard(port->lock);
    for (;;) {
        if (port->end != TcpEnd::none) {
            return -1;  // ended: what is left of its input is not served
        }
        if (!port->input.empty()) {
            // Must be read before the erase: the loop leaves a port at its limit out of the poll,
            // so only a taker that found it full has to wake the loop to have the socket polled
            // again.
            const bool was_full = port->input.size() >= port->settings.input_limit;
            const auto count = static_cast<uint32_t>(std::min<size_t>(port->input.size(), size));
            std::copy_n(port->input.begin(), count, buffer);
            port->input.erase(port->input.begin(), port->input.begin() + count);
            guard.unlock();
            // The first bytes taken start the packet's clock, and later refills leave it alone, so
            // a peer that trickles bytes gains no time. Bytes taken at 5000 ms with a time-out of
            // 30000 give a deadline of 35000, however many refills follow.
            if (port->packet_deadline_ms == 0) {
                port->packet_deadline_ms = plat::steady_ms() + port->settings.packet_timeout_ms;
            }
            if (was_full) {
                TCP_wake_loop(port);  // reading it again
            }
            return static_cast<int32_t>(count);
        }
        // Tested only once input is empty, so bytes that arrived before the peer closed are still
        // decoded.
        if (port->input_closed) {
            guard.unlock();
            TCP_end(port, TcpEnd::peer_closed);
            return -1;
        }
        // Zero means that no byte of a packet has been taken: an idle connection may wait here
        // without limit. Each wake-up goes round the loop and tests everything again, so a
        // spurious one does no harm.
        if (port->packet_deadline_ms == 0) {
            port->input_ready.wait(guard);
            continue;
        }
        const int64_t left = port->packet_deadline_ms - plat::steady_ms();
        if (left <= 0) {
            guard.unlock();
            vtd__write_log("INET/packet_receive: packet incomplete past the time-out from %s", port->host.c_str());
            TCP_end(port, TcpEnd::incomplete_packet);
            return -1;
        }
        port->input_ready.wait_for(guard, std::chrono::milliseconds(left));
    }
}

// The wait of a port that reads its own socket: the connect time-out before
// the hand-shake, the dummy interval from version 8, else none.
int read_timeout_of(const TcpPort* port) {
    // -1 stands for no limit. An event channel gets it at any version, so it neither times out nor
    // sends dummies from read_socket.
    if ((port->flags & PORT_event_channel) != 0) {
        return -1;
    }
    if (port->protocol_version == 0) {
        // connect_timeout is in seconds and the setting it overrides in milliseconds: 30 gives
        // 30000, while 0 falls back to the setting as it is.
        return port->connect_timeout > 0 ? port->connect_timeout * kMillisecondsPerSecond
                                         : port->settings.connect_timeout_ms;
    }
    if (port->protocol_version >= kFirstVersionWithDummies && port->dummy_interval > 0) {
        return port->dummy_interval * kMillisecondsPerSecond;
    }
    return -1;
}

// Goes through TCP_send and so takes send_lock: a thread that reads must not hold that lock.
// Whatever a partial send left in the buffer goes out ahead of the dummy.
bool send_dummy(TcpPort* port) {
    WirePacket dummy;
    dummy.operation = WIRE_DUMMY;
    return TCP_send(port, &dummy);
}

// Waits for the socket and then reads once, returning as soon as some bytes are there, which may
// be fewer than size. Every failure gives -1, which refill turns into a failed decode.
int32_t read_socket(TcpPort* port, uint8_t* buffer, uint32_t size) {
    const bool event_channel = (port->flags & PORT_event_channel) != 0;
    for (;;) {
        plat::OsError error;
        const plat::WaitResult waited = plat::wait_socket(port->handle, false, read_timeout_of(port), &error);
        if (waited == plat::WaitResult::timed_out) {
            // From version 8 a silent interval is no error: a dummy goes out and the wait starts
            // afresh. At version 0 the same result means that the hand-shake took too long.
            if (port->protocol_version >= kFirstVersionWithDummies) {
                if (!send_dummy(port)) {
                    return -1;
                }
                continue;
            }
            TCP_post_error(port, "select in packet_receive", qel_net_read_err, ETIMEDOUT);
            return -1;
        }
        if (waited == plat::WaitResult::failed) {
            TCP_post_error(port, "select in packet_receive", qel_net_read_err, error.sys);
            return -1;
        }
        size_t count = 0;
        switch (plat::read_some(port->handle, buffer, size, &count, &error)) {
        case plat::IoResult::done:
            return static_cast<int32_t>(count);
        case plat::IoResult::would_block:
            // The socket was reported ready but had nothing to read, so this goes back to the wait
            // with a full time-out.
            continue;
        case plat::IoResult::closed:
            // An event channel that closes or fails ends without a posted error; on a main
            // connection the error is posted before the port is ended.
            if (!event_channel) {
                TCP_post_error(port, "read end_of_file", qel_net_read_err, 0);
            }
            TCP_end(port, TcpEnd::peer_closed);
            return -1;
        case plat::IoResult::failed:
            if (!event_channel) {
                TCP_post_error(port, "read", qel_net_read_err, error.sys);
            }
            TCP_end(port, TcpEnd::read_failed);
            return -1;
        }
    }
}

// Refills the receive buffer once it is empty.
bool refill(XdrStream* stream) {
    TcpPort* port = port_of(stream);
    const int32_t count = port->loop_driven ? take_input(port, stream->base, port->buffer_size)
                                            : read_socket(port, stream->base, port->buffer_size);
    if (count <= 0) {
        return false;
    }
    // Marks that bytes came in since the last flushed send; encode_packet clears it again once a
    // packet has been written out.
    port->flags |= TcpPort::kBytesRead;
    stream->position = stream->base;
    stream->remaining = count;
    return true;
}

// ---- sending ----

bool write_buffer(XdrStream* stream) {
    // Runs under send_lock, both as the stream's flush and at the end of a packet. The stream is
    // reset before the write, so it is empty even when the write fails; the bytes stay in place at
    // base meanwhile.
    TcpPort* port = port_of(stream);
    const auto length = static_cast<uint32_t>(stream->position - stream->base);
    stream->position = stream->base;
    stream->remaining = port->buffer_size;
    // Counted before the write and whatever its result, so PORT_encode_packet sees that the
    // packet's start can no longer be taken back.
    ++port->buffer_writes;
    return length == 0 || TCP_write_bytes(port, stream->base, length, send_timeout_of(port));
}

// An event channel whose client asked for the out-of-band signal gets the
// first byte of what was sent again as urgent data.
bool signal_event(TcpPort* port, uint8_t first) {
    for (;;) {
        plat::OsError error;
        const plat::IoResult result = plat::write_urgent(port->handle, first, &error);
        if (result == plat::IoResult::done) {
            return true;
        }
        // A full socket is waited for and the byte tried again; if the wait does not end in ready,
        // the error posted is ETIMEDOUT.
        if (result == plat::IoResult::would_block &&
            plat::wait_socket(port->handle, true, send_timeout_of(port), &error) == plat::WaitResult::ready) {
            continue;
        }
        return TCP_post_error(port, "send/oob", qel_net_write_err,
                              result == plat::IoResult::failed ? error.sys : ETIMEDOUT);
    }
}

const XdrOperations& kTcpOperations = PortStreams<refill, write_buffer>::kOperations;

// Encodes under the send lock; a packet the codec refuses after part of it
// left breaks the port, since the peer cannot find the next packet's start.
bool encode_packet(TcpPort* port, WirePacket* packet, bool flush) {
    XdrStream* stream = &port->send;
    const PacketEncoding encoding = PORT_encode_packet(stream, packet, port->buffer_writes);
    // A packet taken back whole leaves the port open and the bytes of earlier partial sends in the
    // buffer, so only the caller learns of that failure.
    if (encoding == PacketEncoding::partly_sent)
        TCP_end(port, TcpEnd::send_failed);
    if (encoding != PacketEncoding::done)
        return false;
    // The two exchanges stand in statements of their own: joined by || in one expression, a
    // changed version would skip the second and leave the loop with an old interval.
    const bool version_changed = port->seen_version.exchange(port->protocol_version) != port->protocol_version;
    const bool interval_changed = port->seen_dummy_interval.exchange(port->dummy_interval) != port->dummy_interval;
    const bool changed = version_changed || interval_changed;
    port->last_traffic_ms.store(plat::steady_ms());
    // The loop may be asleep on a deadline worked out from the old values. When the version goes
    // from 0 to 10, for example, the hand-shake limit no longer applies and the dummy interval
    // begins to count.
    if (changed && port->loop_driven.load()) {
        TCP_wake_loop(port);  // its time-outs are others now
    }
    if (!flush) {
        return true;
    }
    const uint8_t first = *stream->base;
    if (!write_buffer(stream)) {
        return false;
    }
    port->flags &= static_cast<uint16_t>(~TcpPort::kBytesRead);
    if ((port->flags & PORT_event_channel) != 0 && (port->flags & PORT_no_oob) == 0) {
        return signal_event(port, first);
    }
    return true;
}

}  // namespace

const XdrOperations& TCP_stream_operations() { return kTcpOperations; }

void TCP_init_streams(TcpPort* port) {
    // Passes the owner as a RemotePort pointer, the type port_of expects to find behind the void
    // pointer.
    PORT_init_streams(&port->receive, &port->send, static_cast<RemotePort*>(port), &port->buffers, port->buffer_size,
                      &kTcpOperations);
}

// timeout_ms limits each wait, not the whole call: of 10000 bytes, a write that takes 4000 leaves
// 6000, and the next wait gets the full time again.
bool TCP_write_bytes(TcpPort* port, const uint8_t* data, uint32_t length, int timeout_ms) {
    while (length > 0) {
        plat::OsError error;
        size_t count = 0;
        switch (plat::write_some(port->handle, data, length, &count, &error)) {
        case plat::IoResult::done:
            data += count;
            length -= static_cast<uint32_t>(count);
            continue;
        case plat::IoResult::would_block: {
            const plat::WaitResult waited = plat::wait_socket(port->handle, true, timeout_ms, &error);
            if (waited == plat::WaitResult::ready) {
                continue;
            }
            return TCP_post_error(port, "send", qel_net_write_err,
                                  waited == plat::WaitResult::timed_out ? ETIMEDOUT : error.sys);
        }
        case plat::IoResult::closed:
        case plat::IoResult::failed:
            // A closed socket may carry no system error; EPIPE then stands in, so the posted error
            // is not 0.
            return TCP_post_error(port, "send", qel_net_write_err, error.sys != 0 ? error.sys : EPIPE);
        }
    }
    return true;
}

RemotePort* TCP_receive(RemotePort* port, WirePacket* packet) {
    TcpPort* tcp = TCP_port(port);
    // A listening port has no packets of its own: its loop serves it.
    if (tcp == nullptr || tcp->handle < 0 || (tcp->parent == nullptr && tcp->server_flags != 0)) {
        return nullptr;
    }
    for (;;) {
        tcp->packet_deadline_ms = 0;
        // Bytes left over from the last refill already belong to the next packet, so its clock
        // starts now. Without this, take_input would find a deadline of 0 and wait for the rest
        // without limit.
        if (tcp->receive.remaining > 0) {
            tcp->packet_deadline_ms = plat::steady_ms() + tcp->settings.packet_timeout_ms;
        }
        tcp->receive.direction = XdrDirection::decode;
        const bool ok = xdr_protocol(&tcp->receive, packet);
        tcp->packet_deadline_ms = 0;
        if (!ok) {
            // A decode that stops half way may already have filled parts of the packet; they are
            // released here, so the caller has nothing to free after a null.
            WIRE_free_packet(packet);
            // A connection that ended also shows up as a failed decode; the log line is kept for
            // ports still open, where the packet itself was at fault.
            if (tcp->state == kPortOpen) {
                vtd__write_log("INET/receive: a packet from %s was refused", tcp->host.c_str());
            }
            TCP_end(tcp, TcpEnd::bad_packet);
            return nullptr;
        }
        tcp->last_traffic_ms.store(plat::steady_ms());
        // A dummy only shows that the peer is alive, so the loop decodes the next packet into the
        // same structure.
        if (packet->operation != WIRE_DUMMY) {
            return port;
        }
    }
}

bool TCP_send(RemotePort* port, WirePacket* packet) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr || tcp->handle < 0) {
        return false;
    }
    std::lock_guard guard(tcp->send_lock);
    return encode_packet(tcp, packet, true);
}

bool TCP_send_partial(RemotePort* port, WirePacket* packet) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr || tcp->handle < 0) {
        return false;
    }
    // The lock covers this one call. Another thread may send before the flush, and its packet then
    // follows these bytes in the same buffer.
    std::lock_guard guard(tcp->send_lock);
    return encode_packet(tcp, packet, false);
}

bool TCP_flush(RemotePort* port) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr || tcp->handle < 0) {
        return false;
    }
    std::lock_guard guard(tcp->send_lock);
    return write_buffer(&tcp->send);
}

bool TCP_try_send_dummy(RemotePort* port) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr || tcp->handle < 0) {
        return false;
    }
    // Called from the loop, which must not block behind a slow sender, hence the try. Bytes
    // waiting in the buffer also rule the dummy out: it is written past the buffer and could land
    // in the middle of a packet already partly sent.
    std::unique_lock guard(tcp->send_lock, std::try_to_lock);
    if (!guard.owns_lock() || tcp->send.position != tcp->send.base) {
        return false;
    }
    const uint32_t unit = htonl(static_cast<uint32_t>(WIRE_DUMMY));
    plat::OsError error;
    size_t count = 0;
    const plat::IoResult result = plat::write_some(tcp->handle, &unit, sizeof unit, &count, &error);
    if (result == plat::IoResult::would_block) {
        return false;
    }
    if (result != plat::IoResult::done || count != sizeof unit) {
        // Half a unit out and a peer that reads nothing: the stream is lost.
        TCP_end(tcp, TcpEnd::send_failed);
        return false;
    }
    tcp->last_traffic_ms.store(plat::steady_ms());
    return true;
}

bool TCP_has_input(RemotePort* port) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr) {
        return false;
    }
    std::lock_guard guard(tcp->lock);
    return tcp->receive.remaining > 0 || !tcp->input.empty();
}

bool TCP_rearm(RemotePort* port) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr) {
        return false;
    }
    {
        std::lock_guard guard(tcp->lock);
        // Checked and armed under the lock read_port appends under. New bytes are therefore either
        // seen here or find reader_armed set and raise the callback. A closed input also answers
        // true, so that the caller receives once more and meets the end.
        if (tcp->receive.remaining > 0 || !tcp->input.empty() || tcp->input_closed) {
            return true;
        }
        tcp->reader_armed = true;
    }
    return false;
}

}  // namespace Kolvane
