// pipe_port.cpp: pipe names, pipe ports on both ends, the check of who the
// client is, the event pipe and the streams over a pipe's socket.
#include "remote/transport/pipe_port.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "common/config/config.h"
#include "platform/host.h"
#include "remote/transport/port_streams.h"
#include "remote/wire/packet_codec.h"
#include "remote/wire/user_identification.h"

namespace Kolvane {

namespace {

// Set on a port by PIPE_listen and copied to the ports accepted from it and to their event ports.
// PIPE_event_connect picks its side by it, and PIPE_disconnect decides by it whether it frees the
// event port or leaves that to the reader.
constexpr uint16_t kServerEnd = 0x1;  // server flags: the server's end of a pipe
constexpr int kListenBacklog = 64;
constexpr size_t kPidGroup = 8;
constexpr int64_t kEndCheckMs = 200;

// Numbers accepted connections from 1. The number goes into the event pipe's suffix, so two
// connections of one process get different event pipe names; atomic, so accepts on several threads
// cannot draw the same one.
std::atomic<uint32_t> g_next_number{1};

bool is_separator(char c) { return c == '\\' || c == '/'; }

// alloc_port hands the owner over as a RemotePort*, so the way back goes through that same type
// before the downcast. Both places have to change together.
PipePort* port_of(const XdrStream* stream) {
    return static_cast<PipePort*>(static_cast<RemotePort*>(stream->owner));
}

// A text the peer chose, fit for one log line.
std::string printable(const std::string& text) {
    std::string out = text;
    // Control characters and DEL become '?', so a name holding a line break cannot start a log
    // line of its own. The length stays the same.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// Posts {network_error, host, code[, 17 error]} into the port's vector (its
// database's when it has one), logs an operation that failed with a system
// error, and breaks the port -> false.
bool post_error(PipePort* port, const char* operation, QEL_STATUS code, int error) {
    if (error != 0)
        vtd__write_log("WNET/wnet_error: %s errno = %d", operation, error);
    // An error of 0 still reaches the status vector but is not logged, which is how an ordinary
    // end of file stays out of the log.
    REMOTE_post_network_error(port, port->pipe_host.c_str(), code, error);
    port->flags |= PORT_error_posted;
    // Only an open port turns broken; a port already disconnected keeps its state. Callers for
    // whom only the event channel failed put the state back afterwards.
    if (port->state == kPortOpen)
        port->state = kPortBroken;
    return false;
}

// ---- streams ----

int read_timeout_of(const PipePort* port) {
    // The handshake limit holds only while protocol_version is still 0, so a client that connects
    // and stays silent cannot hold the reader for good. Once a version is set, or on an event
    // channel, where long silence is normal, -1 is passed instead.
    if ((port->flags & PORT_event_channel) != 0 || port->protocol_version != 0)
        return -1;
    return port->settings.handshake_timeout_ms;
}

// Reads the next bytes over the start of the buffer, so what was there before is gone. It returns
// true with position and remaining set to exactly the bytes that arrived, which may be fewer than
// a packet needs. The flag set by PIPE_end is looked at first, and then nothing is read or posted.
bool refill(XdrStream* stream) {
    PipePort* port = port_of(stream);
    if (port->ended.load())
        return false;
    plat::OsError error;
    size_t count = 0;
    switch (plat::pipe_read(port->handle, stream->base, port->buffer_size, read_timeout_of(port), &count, &error)) {
    case plat::IoResult::done:
        stream->position = stream->base;
        stream->remaining = static_cast<int32_t>(count);
        return true;
    case plat::IoResult::closed:
        // The peer closed its end: how a pipe connection ends, so nothing
        // is logged; a packet it left half-way is lost with it.
        if ((port->flags & PORT_event_channel) == 0)
            post_error(port, "ReadFile end-of-file", qel_net_read_err, 0);
        // On a main port post_error has already done this. An event channel skips post_error here,
        // so this line is what marks it broken.
        port->state = port->state == kPortOpen ? kPortBroken : port->state;
        return false;
    default:
        if ((port->flags & PORT_event_channel) == 0 || error.cond == plat::Cond::timed_out)
            post_error(port, "ReadFile", qel_net_read_err, error.sys);
        port->state = port->state == kPortOpen ? kPortBroken : port->state;
        return false;
    }
}

// Sends what lies between base and position, then offers the whole buffer again. The stream is
// reset before the write, so after a failure the bytes are dropped and not sent a second time. An
// empty buffer succeeds without a write and without being counted.
bool write_buffer(XdrStream* stream) {
    PipePort* port = port_of(stream);
    const auto length = static_cast<size_t>(stream->position - stream->base);
    stream->position = stream->base;
    stream->remaining = port->buffer_size;
    if (length == 0)
        return true;
    // Counted before the write is tried, so a failed write counts as well. encode_packet passes
    // this counter on when it encodes.
    ++port->buffer_writes;
    const int timeout = (port->flags & PORT_event_channel) != 0 ? port->settings.event_send_timeout_ms
                                                                : port->settings.send_timeout_ms;
    plat::OsError error;
    // An ended port never reaches pipe_write, so there is no system error to report and EPIPE
    // stands in for it.
    if (port->ended.load() || !plat::pipe_write(port->handle, stream->base, length, timeout, &error))
        return post_error(port, "WriteFile", qel_net_write_err, error.sys != 0 ? error.sys : EPIPE);
    return true;
}

const XdrOperations& kPipeOperations = PortStreams<refill, write_buffer>::kOperations;

// ---- ports ----

std::string local_host_name() {
    std::string name = plat::computer_name(nullptr);
    if (name.size() > 64)
        name.resize(64);
    return name.empty() ? std::string("localhost") : name;
}

// The host part of a pipe name: between the leading separators and the next.
std::string host_of(const std::string& pipe_name) {
    if (pipe_name.size() < 2)
        return ".";
    const size_t end = pipe_name.find_first_of("\\/", 2);
    return pipe_name.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

// Makes a port with its streams and operations set but no socket; the caller stores handle or
// listener and owns the port until PIPE_disconnect or fail_and_free deletes it. pipe_host is the
// machine named in the pipe and is used in error texts, while host is this machine. buffer_size
// has to be set before PORT_init_streams, which receives it.
PipePort* alloc_port(const PipeSettings& settings, const std::string& pipe_name) {
    auto* port = new PipePort;
    port->settings = settings;
    port->buffer_size = kPipeBufferSize;
    port->pipe_name = pipe_name;
    port->pipe_host = host_of(pipe_name);
    port->host = local_host_name();
    port->connection_name = port->host;
    port->version_text = "WNet (" + port->host + ")";
    PORT_init_streams(&port->receive, &port->send, static_cast<RemotePort*>(port), &port->buffers,
                      port->buffer_size, &kPipeOperations);
    RemotePortOperations& operations = port->operations;
    operations.accept = PIPE_accept;
    operations.disconnect = PIPE_disconnect;
    operations.receive = PIPE_receive;
    operations.send = PIPE_send;
    operations.send_partial = PIPE_send_partial;
    operations.connect = PIPE_event_connect;
    operations.request = PIPE_event_request;
    return port;
}

// Writes the words and then STATUS_ARG_END, so the array needs room for one entry more than the
// words given. A null status is allowed and skipped.
void set_status(QEL_STATUS* status, std::initializer_list<QEL_STATUS> words) {
    if (status == nullptr)
        return;
    int at = 0;
    for (const QEL_STATUS word : words)
        status[at++] = word;
    status[at] = STATUS_ARG_END;
}

// A port that could not be made: its status texts move to the thread's
// store, since the port that kept them goes.
RemotePort* fail_and_free(PipePort* port, QEL_STATUS* status) {
    if (status != nullptr)
        REMOTE_save_status_strings(nullptr, status);
    port->status_vector = nullptr;
    delete port;
    return nullptr;
}

// Encodes one packet into the send stream, and writes the buffer out only when flush is set. A
// packet that was taken back fails this call alone and leaves the port open. One partly sent
// breaks the port, because the peer already holds the start of a packet whose rest will not come.
bool encode_packet(PipePort* port, WirePacket* packet, bool flush) {
    // Held over the state check, the encoding and the flush, so packets sent from different
    // threads do not mix in the one buffer.
    std::lock_guard guard(port->send_lock);
    if (port->handle < 0 || port->state != kPortOpen)
        return false;
    XdrStream* stream = &port->send;
    switch (PORT_encode_packet(stream, packet, port->buffer_writes)) {
    case PacketEncoding::done:
        return !flush || write_buffer(stream);
    case PacketEncoding::taken_back:
        return false;
    case PacketEncoding::partly_sent:
        break;
    }
    return post_error(port, "WriteFile", qel_net_write_err, 0);
}

// User names as the claim and the peer give them: the client sends its
// name lower-cased, so case does not count.
bool same_user(const std::string& claim, const std::string& peer) {
    // The sizes are compared first because std::equal with three iterators would otherwise read
    // past a shorter peer name. The casts are needed since tolower is undefined for negative char
    // values.
    return claim.size() == peer.size() && std::equal(claim.begin(), claim.end(), peer.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Logs why a client was refused.
bool refuse(PipePort* port, const char* why, const std::string& detail = {}) {
    // The detail can hold a name the client chose, so it goes through printable first. The false
    // result lets PIPE_accept return this call directly.
    vtd__write_log("WNET/wnet_accept_user: connection refused: %s%s (process %d)", why, printable(detail).c_str(),
                   static_cast<int>(port->peer.pid));
    return false;
}

// The server's event pipe: waits for its client within the event wait.  An
// opener whose user is not the main pipe's is closed and the wait goes on.
// The wait looks at the connection's end now and then, so a stop does not
// wait for it.
plat::Socket accept_event_client(PipePort* main, PipePort* event, plat::OsError* error) {
    // Fixed once, before the loop, so openers that are turned away do not lengthen the wait.
    const int64_t deadline = plat::steady_ms() + main->settings.event_wait_ms;
    for (;;) {
        const int64_t left = deadline - plat::steady_ms();
        // An ended connection is reported as a timeout too, so the caller has one failure path for
        // both.
        if (left <= 0 || main->ended.load()) {
            *error = plat::OsError{plat::Cond::timed_out, ETIMEDOUT};
            return plat::kNoSocket;
        }
        // With 500 ms left the waits are 200, 200 and 100 ms, so an end of the main port is
        // noticed after about 200 ms at most.
        const int slice = static_cast<int>(std::min<int64_t>(left, kEndCheckMs));
        const plat::Socket socket = plat::pipe_accept_wait(event->listener, slice, error);
        if (socket == plat::kNoSocket && error->cond == plat::Cond::timed_out)
            continue;
        if (socket == plat::kNoSocket)
            return socket;
        plat::PipePeer peer;
        // The comparison is with the uid PIPE_accept stored in the main port, so that call has to
        // come first. An opener whose identity cannot be read is turned away like one of another
        // user.
        if (plat::pipe_peer(socket, &peer, error) && peer.uid == main->peer.uid)
            return socket;
        vtd__write_log("WNET/aux_connect: event pipe of %s opened by process %d of another user, refused",
                       main->user_name.c_str(), static_cast<int>(peer.pid));
        plat::close_socket(socket);
    }
}

// Second half of the server's event set-up: PIPE_event_request must already have left a listening
// port in main->async. On success that same port becomes the event channel.
RemotePort* server_event_connect(PipePort* main) {
    PipePort* event = PIPE_port(main->async);
    if (event == nullptr || event->listener < 0) {
        post_error(main, "ConnectNamedPipe", qel_net_event_connect_err, 0);
        return nullptr;
    }
    plat::OsError error;
    const plat::Socket socket = accept_event_client(main, event, &error);
    if (socket == plat::kNoSocket) {
        // Cleared before the event port is freed, so main does not keep a pointer to a deleted
        // port and a later request can make a new one.
        main->async = nullptr;
        PIPE_disconnect(event);
        // The connection goes on without events.
        const int32_t state = main->state;
        post_error(main, "ConnectNamedPipe", qel_net_event_connect_err, error.sys);
        main->state = state;
        return nullptr;
    }
    // One client is all this pipe serves, so the listener and its name go as soon as that client
    // is in.
    plat::close_socket(event->listener);
    event->listener = -1;
    plat::pipe_remove(event->listen_name);
    // An empty listen_name keeps the destructor from removing the name again, and lets
    // PIPE_receive work on this port, since it turns away ports whose listen_name equals their
    // pipe_name.
    event->listen_name.clear();
    event->handle = socket;
    event->flags |= PORT_event_channel;
    return event;
}

RemotePort* client_event_connect(PipePort* main, WirePacket* packet) {
    const CountedString& answer = packet->response.data;
    // The suffix comes from the server, so its address and length are checked before a string is
    // built from it.
    if (answer.address == nullptr || answer.length == 0 || answer.length > kPipeSuffixLimit) {
        post_error(main, "CreateFile", qel_net_event_connect_err, 0);
        // post_error has just marked the main port broken, but only the event channel failed, so
        // the port is opened again for its ordinary packets.
        main->state = kPortOpen;
        return nullptr;
    }
    const std::string suffix(reinterpret_cast<const char*>(answer.address), answer.length);
    // The main pipe's full name serves as the connection: from \\srv\pipe\P\server\S and the
    // suffix 4242.3 comes \\srv\pipe\P\event\S\4242.3, the name the server listens on.
    const std::string name = PIPE_pipe_name(main->pipe_name, "event", suffix, main->settings);
    plat::OsError error;
    const plat::Socket socket =
        name.empty() ? plat::kNoSocket : plat::pipe_open(name, main->settings.busy_wait_ms, &error);
    if (socket == plat::kNoSocket) {
        post_error(main, "CreateFile", qel_net_event_connect_err, name.empty() ? ENAMETOOLONG : error.sys);
        main->state = kPortOpen;
        return nullptr;
    }
    PipePort* event = alloc_port(main->settings, name);
    event->handle = socket;
    event->flags = static_cast<uint16_t>(PORT_event_channel | (main->flags & PORT_no_oob));
    main->async = event;
    return event;
}

}  // namespace

// Starts from the defaults in PipeSettings and replaces only what the configuration gives: an
// empty name or a timeout of 0 or less changes nothing. One timeout sets three limits, so 30 gives
// 30000 ms each for the handshake, the event wait and sending. The busy wait and the event send
// timeout keep their defaults.
PipeSettings PIPE_read_settings() {
    PipeSettings settings;
    if (const char* name = CONF_read_remote_pipe_name(); name != nullptr && *name != 0)
        settings.pipe_name = name;
    if (const char* service = CONF_read_remote_service_name(); service != nullptr && *service != 0)
        settings.service = service;
    if (const int32_t timeout = CONF_read_connection_timeout(); timeout > 0) {
        settings.handshake_timeout_ms = timeout * 1000;
        settings.event_wait_ms = timeout * 1000;
        settings.send_timeout_ms = timeout * 1000;
    }
    return settings;
}

// Builds \\host\pipe\name\kind\service with an optional suffix. The connection may be \\srv,
// \\srv@service or a full pipe name, whose last part is then the service; anything without two
// leading separators means the host "." and the configured service. The result is empty when it
// exceeds kPipeNameLimit, and callers report that as ENAMETOOLONG without opening anything.
std::string PIPE_pipe_name(const std::string& connection, const std::string& kind, const std::string& suffix,
                           const PipeSettings& settings) {
    std::string host = ".";
    std::string service = settings.service;
    if (connection.size() >= 2 && is_separator(connection[0]) && is_separator(connection[1])) {
        const size_t end = connection.find_first_of("\\/@", 2);
        host = connection.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        // \\srv@alt gives host srv and service alt. The '@' counts only when it comes before any
        // further separator.
        if (end != std::string::npos && connection[end] == '@') {
            service = connection.substr(end + 1);
        } else if (end != std::string::npos) {
            // Taking the last part lets a finished name be passed in again: \\srv\pipe\P\server\S
            // yields S, so the event pipe keeps the service of its main pipe.
            const size_t last = connection.find_last_of("\\/");
            service = connection.substr(last + 1);
        }
    }
    std::string name = "\\\\" + host + "\\pipe\\" + settings.pipe_name + "\\" + kind + "\\" + service;
    if (!suffix.empty())
        name += "\\" + suffix;
    for (char& c : name)
        if (c == '/')
            c = '\\';
    return name.size() > kPipeNameLimit ? std::string() : name;
}

// Cuts the process id into groups of eight digits and adds the connection number: 123456789 and 7
// give 12345678\9.7, while 4242 and 3 give 4242.3.
std::string PIPE_event_suffix(uint64_t pid, uint32_t connection) {
    const std::string digits = std::to_string(pid);
    std::string suffix;
    for (size_t at = 0; at < digits.size(); at += kPidGroup) {
        if (at != 0)
            suffix += '\\';
        suffix += digits.substr(at, kPidGroup);
    }
    return suffix + "." + std::to_string(connection);
}

PipePort::PipePort() { kind = kPortPipe; }

PipePort::~PipePort() {
    plat::close_socket(handle);
    plat::close_socket(listener);
    // Only a port that is still listening has a listen_name. An accepted port's is empty, so
    // freeing it leaves the listener's pipe name in place.
    if (!listen_name.empty())
        plat::pipe_remove(listen_name);
}

// Gives null for a null port and for one of another kind, so the entry points below can test a
// single result.
PipePort* PIPE_port(RemotePort* port) {
    return port == nullptr || port->kind != kPortPipe ? nullptr : dynamic_cast<PipePort*>(port);
}

// Opens the server's main pipe. The listening socket is kept in handle, unlike that of an event
// pipe, which waits in listener. On failure the status holds the error and null is returned.
RemotePort* PIPE_listen(const std::string& listen_name, const PipeSettings& settings, QEL_STATUS* status) {
    const std::string name = PIPE_pipe_name(listen_name, "server", "", settings);
    PipePort* port = alloc_port(settings, name.empty() ? listen_name : name);
    port->status_vector = status;
    set_status(status, {STATUS_ARG_CODE, 0});
    plat::OsError error;
    port->handle = name.empty() ? plat::kNoSocket : plat::pipe_listen(name, kListenBacklog, &error);
    if (port->handle == plat::kNoSocket) {
        post_error(port, "CreateNamedPipe", qel_net_connect_listen_err, name.empty() ? ENAMETOOLONG : error.sys);
        return fail_and_free(port, status);
    }
    // Now equal to pipe_name, the mark by which PIPE_receive knows a listening port.
    port->listen_name = name;
    port->server_flags = kServerEnd;
    // The caller's array is let go once the port stands, so a later error cannot write into it.
    port->status_vector = nullptr;
    return port;
}

// Takes one client and gives it a port of its own with the listener's settings and server flag.
// The peer is not yet known here; PIPE_accept finds it out from the connect packet and the system.
// Null means no client, and a busy result is not logged.
RemotePort* PIPE_accept_connection(RemotePort* listener) {
    PipePort* server = PIPE_port(listener);
    if (server == nullptr)
        return nullptr;
    plat::OsError error;
    const plat::Socket socket = plat::pipe_accept(server->handle, &error);
    if (socket == plat::kNoSocket) {
        if (error.cond != plat::Cond::busy)
            vtd__write_log("WNET/wnet_error: %s errno = %d", "ConnectNamedPipe", error.sys);
        return nullptr;
    }
    PipePort* port = alloc_port(server->settings, server->pipe_name);
    port->handle = socket;
    port->server_flags = server->server_flags;
    port->number = g_next_number.fetch_add(1);
    return port;
}

// Opens the server's pipe and, when a connect packet is given, sends it at once; if either fails
// the port is freed and null returned. On success the port goes on pointing at status, so that
// array must stay valid for as long as the port may post to it.
RemotePort* PIPE_connect(const std::string& connection, WirePacket* connect, QEL_STATUS* status,
                         const PipeSettings& settings) {
    const std::string name = PIPE_pipe_name(connection, "server", "", settings);
    PipePort* port = alloc_port(settings, name.empty() ? connection : name);
    port->status_vector = status;
    set_status(status, {STATUS_ARG_CODE, 0});
    plat::OsError error;
    port->handle = name.empty() ? plat::kNoSocket : plat::pipe_open(name, settings.busy_wait_ms, &error);
    if (port->handle == plat::kNoSocket) {
        post_error(port, "CreateFile", qel_net_connect_err, name.empty() ? ENAMETOOLONG : error.sys);
        return fail_and_free(port, status);
    }
    if (connect != nullptr && !PIPE_send(port, connect))
        return fail_and_free(port, status);
    return port;
}

// Ends the connection without freeing the port, which its reader or the event wait may still be
// using; PIPE_disconnect frees it later. The flag is set before the shutdown, so a thread woken by
// it already finds the port ended.
void PIPE_end(RemotePort* port) {
    PipePort* pipe = PIPE_port(port);
    if (pipe == nullptr)
        return;
    pipe->ended.store(true);
    plat::shutdown_socket(pipe->handle);
}

// Decides whether the client may go on. The user comes from the system's record of the process at
// the other end; the name in the packet can only cause a refusal. A client that claims no name is
// taken under its process's user.
bool PIPE_accept(RemotePort* port, WirePacket* connect) {
    PipePort* pipe = PIPE_port(port);
    if (pipe == nullptr)
        return false;
    const CountedString& items = connect->connect.user_id;
    const UserIdentification claim = WIRE_read_user_identification(items.address, items.length);
    plat::OsError error;
    if (!plat::pipe_peer(pipe->handle, &pipe->peer, &error))
        return refuse(pipe, "the client's process cannot be known, errno = ", std::to_string(error.sys));
    if (pipe->peer.user.empty())
        return refuse(pipe, "the client's user has no name, uid ", std::to_string(pipe->peer.uid));
    if (pipe->peer.user.size() > kPipeUserLimit)
        return refuse(pipe, "the client's user name is too long");
    if (claim.named && claim.user.size() > kPipeUserLimit)
        return refuse(pipe, "the claimed user name is too long");
    if (claim.named && !same_user(claim.user, pipe->peer.user))
        return refuse(pipe, "the client claims user ", claim.user + " and runs as " + pipe->peer.user);
    // The peer's own spelling is kept, not the claim's, which may differ in case.
    pipe->user_name = pipe->peer.user;
    return true;
}

// Frees the port, so the caller's pointer is dead afterwards. The server frees its event port
// along with it; a client only ends the event port and leaves the delete to that port's reader.
void PIPE_disconnect(RemotePort* port) {
    PipePort* pipe = PIPE_port(port);
    if (pipe == nullptr)
        return;
    if (PipePort* event = PIPE_port(pipe->async)) {
        pipe->async = nullptr;
        if ((pipe->server_flags & kServerEnd) != 0) {
            PIPE_disconnect(event);
        } else {
            // The client's event reader holds its port and frees it once
            // it sees the end.
            event->flags |= PORT_tearing_down;
            event->ended.store(true);
            plat::shutdown_socket(event->handle);
        }
    }
    plat::shutdown_socket(pipe->handle);
    pipe->state = kPortDisconnected;
    delete pipe;
}

// Returns the next packet that is not WIRE_DUMMY, or null when the port can give no more. After a
// failure the packet's contents are already freed.
RemotePort* PIPE_receive(RemotePort* port, WirePacket* packet) {
    PipePort* pipe = PIPE_port(port);
    // A listening pipe has no packets of its own.
    if (pipe == nullptr || pipe->handle < 0 || pipe->listen_name == pipe->pipe_name)
        return nullptr;
    for (;;) {
        pipe->receive.direction = XdrDirection::decode;
        if (!xdr_protocol(&pipe->receive, packet)) {
            WIRE_free_packet(packet);
            // A failed read has moved the state off open in refill, so this line is logged only
            // for a port still open, such as when the packet itself could not be decoded.
            if (pipe->state == kPortOpen) {
                vtd__write_log("WNET/receive: a packet from process %d was refused", static_cast<int>(pipe->peer.pid));
                pipe->state = kPortBroken;
            }
            return nullptr;
        }
        if (packet->operation != WIRE_DUMMY)
            return port;
    }
}

bool PIPE_send(RemotePort* port, WirePacket* packet) {
    PipePort* pipe = PIPE_port(port);
    return pipe != nullptr && encode_packet(pipe, packet, true);
}

// Leaves the packet in the send buffer; it goes out with a later PIPE_send, or earlier if the
// buffer fills.
bool PIPE_send_partial(RemotePort* port, WirePacket* packet) {
    PipePort* pipe = PIPE_port(port);
    return pipe != nullptr && encode_packet(pipe, packet, false);
}

// Server side, first half: listens on a new event pipe and puts its suffix into the response, from
// which the client builds the same name. The client is waited for only in PIPE_event_connect, so
// the response can be sent in between.
RemotePort* PIPE_event_request(RemotePort* port, WirePacket* packet) {
    PipePort* main = PIPE_port(port);
    if (main == nullptr || main->async != nullptr) {
        if (main != nullptr) {
            post_error(main, "CreateNamedPipe", qel_net_event_listen_err, 0);
            main->state = kPortOpen;  // one event pipe per connection; the connection goes on
        }
        return nullptr;
    }
    const std::string suffix = PIPE_event_suffix(static_cast<uint64_t>(::getpid()), main->number);
    const std::string name = PIPE_pipe_name(main->pipe_name, "event", suffix, main->settings);
    plat::OsError error;
    const plat::Socket listener = name.empty() ? plat::kNoSocket : plat::pipe_listen(name, 1, &error);
    if (listener == plat::kNoSocket) {
        post_error(main, "CreateNamedPipe", qel_net_event_listen_err, name.empty() ? ENAMETOOLONG : error.sys);
        main->state = kPortOpen;
        return nullptr;
    }
    PipePort* event = alloc_port(main->settings, name);
    event->listener = listener;
    event->listen_name = name;
    event->server_flags = main->server_flags;
    event->flags = main->flags & PORT_no_oob;
    event->suffix = suffix;
    main->async = event;
    // The address is that of event->suffix, which lives as long as the event port, and not of the
    // local string, which ends with this call. The cast loses nothing: 20 digits, two separators,
    // a dot and 10 digits make 33 characters at most.
    CSTR_point(&packet->response.data, reinterpret_cast<const uint8_t*>(event->suffix.data()),
               static_cast<uint16_t>(event->suffix.size()));
    return event;
}

// The server waits for the client on the pipe that PIPE_event_request opened, and the client opens
// the pipe named in the response packet. The function argument is not used.
RemotePort* PIPE_event_connect(RemotePort* port, WirePacket* packet, void (*)()) {
    PipePort* main = PIPE_port(port);
    if (main == nullptr)
        return nullptr;
    return (main->server_flags & kServerEnd) != 0 ? server_event_connect(main) : client_event_connect(main, packet);
}

}  // namespace Kolvane
