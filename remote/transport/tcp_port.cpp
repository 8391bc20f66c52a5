// tcp_port.cpp: making, linking and ending TCP ports: the listener, accepted
// connections, a client's connection and the event channel.
#include "remote/transport/tcp_port.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "platform/host.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "remote/transport/tcp_io.h"
#include "remote/wire/user_identification.h"

namespace Kolvane {
namespace {

constexpr uint16_t kServerFlags = 0x3;  // a multi-client server's port
constexpr uint16_t kAddressFamily = 2;  // AF_INET as the event answer carries it
constexpr uint16_t kEventAnswerLength = 8;

std::string local_host_name() {
    plat::OsError error;
    std::string name = plat::computer_name(&error);
    if (name.size() > 64) {
        name.resize(64);
    }
    return name.empty() ? std::string("localhost") : name;
}

void install_operations(TcpPort* port) {
    RemotePortOperations& operations = port->operations;
    operations.accept = TCP_accept;
    operations.disconnect = TCP_disconnect;
    operations.receive = TCP_receive;
    operations.send = TCP_send;
    operations.send_partial = TCP_send_partial;
    operations.connect = TCP_event_connect;
    operations.request = TCP_event_request;
}

// A new port with its buffers, streams and operations; linked at the head
// of the parent's list when a parent is given.
TcpPort* alloc_port(RemotePort* parent, const TcpSettings& settings) {
    auto* port = new TcpPort;
    port->settings = settings;
    // The cast to 16 bits loses nothing: TCP_buffer_size answers 8192 for anything outside 1448 to
    // 32768, and 32768 still fits.
    port->buffer_size = static_cast<uint16_t>(TCP_buffer_size(static_cast<int32_t>(settings.buffer_size)));
    REMOTE_get_timeout_params(port, nullptr, 0);
    port->host = local_host_name();
    port->connection_name = port->host;
    port->version_text = "tcp (" + port->host + ")";
    TCP_init_streams(port);
    install_operations(port);
    if (parent != nullptr) {
        // The new port goes in front of the older ones: with A in the list, adding B gives
        // listener, B, A, and `clients` names B. The server flags are copied here, so they must be
        // set on the listener before it accepts.
        std::lock_guard lists(TCP_port_lists());
        port->parent = parent;
        port->next = parent->next;
        parent->next = port;
        parent->clients = port;
        port->server = parent->server;
        port->server_flags = parent->server_flags;
    }
    return port;
}

// The caller's array needs room for the words plus the end mark: {STATUS_ARG_CODE, 0} fills three
// entries. Texts are stored as bare pointers, so they must stay alive until fail_and_free has
// saved them.
void set_status(QEL_STATUS* status, std::initializer_list<QEL_STATUS> words) {
    if (status == nullptr) {
        return;
    }
    int at = 0;
    for (const QEL_STATUS word : words) {
        status[at++] = word;
    }
    status[at] = STATUS_ARG_END;
}

// "host/service" or "host": the service of a name without one is the
// configured service.
void split_name(const std::string& name, const TcpSettings& settings, std::string* host, std::string* service) {
    *service = settings.service;
    // Only the first slash divides: "db1/3050" gives host "db1" and service "3050". Without a
    // slash, npos makes substr take the whole name; "/3050" leaves the host empty, which
    // TCP_connect turns into the loopback address.
    const size_t slash = name.find('/');
    *host = name.substr(0, slash);
    if (slash != std::string::npos) {
        *service = name.substr(slash + 1);
    }
}

// Five digits at most keep std::stoi from overflowing; 99999 still passes and is left to the
// caller's range check.
bool is_number(const std::string& text) {
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The port a service names: the services database, then a number, then the
// configured port.  -1 when it names none.
int32_t service_port(const std::string& service, const TcpSettings& settings) {
    if (const uint16_t found = plat::lookup_service(service); found != 0) {
        return found;
    }
    // A numeric service is taken as a number even when it is the configured one: "3050" gives
    // 3050, "70000" gives -1. The configured port is the answer only for the configured name, so
    // another name that is unknown fails instead of reaching the default port.
    if (service != settings.service || is_number(service)) {
        const int32_t number = is_number(service) ? std::stoi(service) : -1;
        return number >= 0 && number <= 65535 ? number : -1;
    }
    return settings.service_port;
}

// Only "address in use" is tried again. With bind_retries at 3 there are at most four binds and
// three waits between them.
bool bind_with_retries(TcpPort* port, const plat::NetAddress& at, plat::OsError* error) {
    for (int attempt = 0;; ++attempt) {
        if (plat::bind_socket(port->handle, at, error)) {
            return true;
        }
        if (!plat::address_in_use(*error) || attempt >= port->settings.bind_retries) {
            return false;
        }
        plat::sleep_ms(static_cast<uint32_t>(std::max(0, port->settings.bind_retry_delay_ms)));
    }
}

uint32_t bind_address_of(const TcpSettings& settings) {
    uint32_t address = 0;
    if (!settings.bind_address.empty() && !plat::parse_dotted_address(settings.bind_address, &address)) {
        address = 0;
    }
    return address;
}

// Unlinks and frees every port of a listening port's list.
void free_list(RemotePort* listener) {
    std::lock_guard lists(TCP_port_lists());
    RemotePort* port = listener->next;
    while (port != nullptr) {
        // The link is read before the delete, and the port leaves the live table first so that
        // TCP_find_live_port cannot return a freed port.
        RemotePort* next = port->next;
        if (TcpPort* tcp = TCP_port(port)) {
            TCP_unregister_live(tcp);
        }
        delete port;
        port = next;
    }
    listener->next = nullptr;
    listener->clients = nullptr;
}

void disconnect_event_channel(TcpPort* port) {
    TcpPort* event = TCP_port(port->async);
    if (event == nullptr) {
        return;
    }
    // A port with a parent is on the server side: its event channel goes through TCP_disconnect as
    // well and is left for the loop to free. The pointer is cleared first, because the event port
    // may be gone as soon as that call publishes its state.
    if (port->parent != nullptr) {
        port->async = nullptr;
        TCP_disconnect(event);
        return;
    }
    // On a client nothing is freed here. The flag is set before the shutdown, so a reader woken by
    // the shutdown comes after it.
    event->flags |= PORT_tearing_down;
    plat::shutdown_socket(event->handle);
}

// A port that could not be made: its status texts move to the thread's
// store, since the port that kept them goes.
RemotePort* fail_and_free(TcpPort* port, QEL_STATUS* status) {
    if (status != nullptr) {
        REMOTE_save_status_strings(nullptr, status);
    }
    // Detached before the teardown, so nothing from here on reaches the caller's vector through
    // the port. With no parent, TCP_disconnect deletes the port, which must not be touched
    // afterwards.
    port->status_vector = nullptr;
    TCP_disconnect(port);
    return nullptr;
}

}  // namespace

RemotePort* TCP_listen(const TcpSettings& settings, QEL_STATUS* status) {
    TcpPort* port = alloc_port(nullptr, settings);
    port->status_vector = status;
    set_status(status, {STATUS_ARG_CODE, 0});
    const int32_t number = service_port(settings.service, settings);
    // Zero passes here, unlike in TCP_connect: binding to port 0 lets the system choose a free
    // one, which TCP_local_port can read back.
    if (number < 0) {
        vtd__write_log("INET/INET_connect: getservbyname failed, error code = %d", 0);
        set_status(status,
                   {STATUS_ARG_CODE, qel_network_error, STATUS_ARG_STRING, reinterpret_cast<QEL_STATUS>("localhost"),
                    STATUS_ARG_CODE, qel_net_lookup_err, STATUS_ARG_CODE, qel_service_unknown, STATUS_ARG_STRING,
                    reinterpret_cast<QEL_STATUS>(settings.service.c_str()), STATUS_ARG_STRING,
                    reinterpret_cast<QEL_STATUS>("tcp")});
        return fail_and_free(port, status);
    }
    plat::OsError error;
    const char* failed = nullptr;
    port->handle = plat::open_stream_socket(&error);
    // The first step that fails leaves its name in `failed`, and the later ones are skipped.
    // Address reuse has to be set before the bind, or it has no effect on it.
    if (port->handle == plat::kNoSocket) {
        failed = "socket";
    } else if (!plat::set_reuse_address(port->handle, &error)) {
        failed = "setsockopt REUSE";
    } else if (!bind_with_retries(port, {bind_address_of(settings), static_cast<uint16_t>(number)}, &error)) {
        failed = "bind";
    } else if (!plat::listen_socket(port->handle, SOMAXCONN, &error)) {
        failed = "listen";
    }
    if (failed != nullptr) {
        TCP_post_error(port, failed, qel_net_connect_listen_err, error.sys);
        return fail_and_free(port, status);
    }
    port->server_flags = kServerFlags;
    // Zero leaves accepted connections with the interval alloc_port gave them:
    // TCP_accept_connection copies the listener's value only when it is not zero.
    port->dummy_interval = 0;
    port->dummy_timeout = 0;
    return port;
}

uint16_t TCP_local_port(const RemotePort* port) {
    // An event listener keeps its listening socket in `channel` and has no connection in `handle`
    // until the client arrives, so `channel` is looked at first. The number is in host byte order,
    // and 0 means it could not be read.
    const int socket = port->channel >= 0 ? port->channel : port->handle;
    plat::NetAddress at;
    return plat::local_address(socket, &at, nullptr) ? at.port : 0;
}

RemotePort* TCP_connect(const std::string& name, WirePacket* connect, QEL_STATUS* status, const TcpSettings& settings) {
    TcpPort* port = alloc_port(nullptr, settings);
    port->status_vector = status;
    set_status(status, {STATUS_ARG_CODE, 0});
    std::string host;
    std::string service;
    split_name(name, settings, &host, &service);
    // An empty host means loopback, but connection_name then keeps the local host name from
    // alloc_port.
    if (!host.empty()) {
        port->connection_name = host;
    } else {
        host = "127.0.0.1";
    }
    plat::OsError error;
    plat::NetAddress to;
    if (!plat::lookup_host(host, &to.address, &error)) {
        vtd__write_log("INET/INET_connect: gethostbyname failed, error code = %d", error.sys);
        set_status(status, {STATUS_ARG_CODE, qel_network_error, STATUS_ARG_STRING,
                            reinterpret_cast<QEL_STATUS>(port->connection_name.c_str()), STATUS_ARG_CODE,
                            qel_net_lookup_err, STATUS_ARG_CODE, qel_host_unknown});
        return fail_and_free(port, status);
    }
    const int32_t number = service_port(service, settings);
    if (number <= 0) {
        vtd__write_log("INET/INET_connect: getservbyname failed, error code = %d", 0);
        set_status(status, {STATUS_ARG_CODE, qel_network_error, STATUS_ARG_STRING,
                            reinterpret_cast<QEL_STATUS>(port->connection_name.c_str()), STATUS_ARG_CODE,
                            qel_net_lookup_err, STATUS_ARG_CODE, qel_service_unknown, STATUS_ARG_STRING,
                            reinterpret_cast<QEL_STATUS>(service.c_str()), STATUS_ARG_STRING,
                            reinterpret_cast<QEL_STATUS>("tcp")});
        return fail_and_free(port, status);
    }
    to.port = static_cast<uint16_t>(number);
    port->handle = plat::open_stream_socket(&error);
    const int timeout = settings.connect_timeout_ms;
    if (port->handle == plat::kNoSocket || !plat::connect_socket(port->handle, to, timeout, &error)) {
        TCP_post_error(port, port->handle == plat::kNoSocket ? "socket" : "connect", qel_net_connect_err, error.sys);
        return fail_and_free(port, status);
    }
    plat::set_no_delay(port->handle, nullptr);
    port->peer_address = to.address;
    // When there is a packet to send, a failed send frees the port too, so the caller gets null
    // and has nothing to release.
    if (connect != nullptr && !TCP_send(port, connect)) {
        return fail_and_free(port, status);
    }
    return port;
}

RemotePort* TCP_accept_connection(RemotePort* listener) {
    TcpPort* server = TCP_port(listener);
    plat::OsError error;
    plat::NetAddress peer;
    const plat::Socket socket = plat::accept_socket(listener->handle, &peer, &error);
    if (socket == plat::kNoSocket) {
        // Busy only means that nobody is waiting, which is the normal end of accepting several in
        // a row, so it is not logged. The caller gets null for this and for a real failure alike.
        if (error.cond != plat::Cond::busy && error.cond != plat::Cond::none) {
            vtd__write_log("INET/inet_error: %s errno = %d", "accept", error.sys);
        }
        return nullptr;
    }
    TcpPort* port = alloc_port(listener, server->settings);
    port->handle = socket;
    port->peer_address = peer.address;
    port->opened_ms = plat::steady_ms();
    port->last_traffic_ms.store(port->opened_ms);
    port->dummy_interval = listener->dummy_interval != 0 ? listener->dummy_interval : port->dummy_interval;
    plat::set_keep_alive(socket, nullptr);
    plat::set_no_delay(socket, nullptr);
    port->loop_driven.store(true);
    // Registered last, when the peer address is already filled in, because TCP_find_live_port
    // compares that address.
    TCP_register_live(port);
    return port;
}

// Ends a port in steps: event channel, live table, socket, then the state under both locks. The
// socket is only shut down here and is closed by the destructor, so a thread still waiting on it
// does not lose its descriptor to another connection.
void TCP_disconnect(RemotePort* port) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr) {
        return;
    }
    disconnect_event_channel(tcp);
    TCP_unregister_live(tcp);
    plat::shutdown_socket(tcp->handle);
    // Once a served port reads as disconnected the loop may free it at
    // once: everything this call needs of it is taken before, under the
    // locks that publish the change.
    RemotePort* const parent = tcp->parent;
    {
        std::lock_guard lists(TCP_port_lists());
        std::lock_guard guard(tcp->lock);
        // The first reason stays: a port that TCP_end broke with read_failed still says
        // read_failed after this.
        if (tcp->end == TcpEnd::none) {
            tcp->end = TcpEnd::disconnected;
        }
        tcp->input_closed = true;
        tcp->input_ready.notify_all();
        tcp->state = kPortDisconnected;
    }
    if (parent != nullptr) {
        TCP_wake_loop(parent);  // the loop closes its sockets and frees it
        return;
    }
    // Ports are linked only behind a parent, so for a client's connection the list is empty and
    // just the port itself goes.
    free_list(tcp);
    delete tcp;
}

bool TCP_accept(RemotePort* port, WirePacket* connect) {
    const CountedString& items = connect->connect.user_id;
    port->user_name = WIRE_connection_user(WIRE_read_user_identification(items.address, items.length));
    return true;
}

RemotePort* TCP_event_request(RemotePort* port, WirePacket* packet) {
    TcpPort* main = TCP_port(port);
    if (main == nullptr || main->async != nullptr) {
        TCP_post_error(port, "request", qel_net_event_listen_err, 0);
        return nullptr;  // one event channel per connection
    }
    plat::OsError error;
    const char* failed = nullptr;
    plat::NetAddress local;
    const plat::Socket listener = plat::open_stream_socket(&error);
    if (listener == plat::kNoSocket) {
        failed = "socket";
    } else if (!plat::set_reuse_address(listener, &error)) {
        failed = "setsockopt";
    } else if (!plat::bind_socket(listener, {bind_address_of(main->settings), main->settings.aux_port}, &error)) {
        failed = "bind";
    } else if (!plat::local_address(listener, &local, &error)) {
        failed = "getsockname";
    } else if (!plat::listen_socket(listener, 1, &error)) {
        failed = "listen";
    } else if (plat::NetAddress own; !plat::local_address(main->handle, &own, &error)) {
        failed = "getsockname";
    } else {
        // A listener bound to every interface has no address a client could use, so the client is
        // sent the one its main connection already reached, together with the listener's port
        // number.
        local.address = own.address;
    }
    if (failed != nullptr) {
        // No port owns the listener yet, so no destructor would close it.
        plat::close_socket(listener);
        TCP_post_error(port, failed, qel_net_event_listen_err, error.sys);
        return nullptr;
    }
    // The event port is linked to the listening port, not to the connection that asked for it, so
    // it is the loop that frees it.
    TcpPort* event = alloc_port(port->parent, main->settings);
    main->async = event;
    event->channel = listener;
    event->dummy_interval = port->dummy_interval;
    event->dummy_timeout = port->dummy_interval;
    event->server_flags = port->server_flags;
    event->flags = port->flags & PORT_no_oob;
    event->expected_peer = main->peer_address;
    const uint16_t family = kAddressFamily;
    // Only the port number is swapped to network order; the family stays in host order. Port 3051
    // is 0x0BEB and goes out as the bytes 0B EB, at offsets 2 and 3.
    const uint16_t number = htons(local.port);
    std::memcpy(event->event_address, &family, 2);
    std::memcpy(event->event_address + 2, &number, 2);
    std::memcpy(event->event_address + 4, &local.address, 4);
    CSTR_point(&packet->response.data, event->event_address, kEventAnswerLength);
    return event;
}

namespace {

// Waits on the event listener for the one connection it may take: from the
// address of the connection that asked for it, within the connect time-out.
// Connections from anywhere else are closed and the wait goes on.
plat::Socket accept_expected(TcpPort* event, int timeout_ms, plat::OsError* error) {
    // Fixed once, so refused connections cannot stretch the wait: with 10000 ms allowed, a refusal
    // after 4000 ms leaves 6000 ms.
    const int64_t deadline = plat::steady_ms() + timeout_ms;
    for (;;) {
        const int64_t left = deadline - plat::steady_ms();
        if (left <= 0) {
            *error = plat::error_from(ETIMEDOUT);
            return plat::kNoSocket;
        }
        const plat::WaitResult waited = plat::wait_socket(event->channel, false, static_cast<int>(left), error);
        if (waited == plat::WaitResult::failed) {
            return plat::kNoSocket;
        }
        // Goes round once more, so that the deadline test above sets the error to ETIMEDOUT.
        if (waited == plat::WaitResult::timed_out) {
            continue;
        }
        plat::NetAddress peer;
        const plat::Socket socket = plat::accept_socket(event->channel, &peer, error);
        if (socket == plat::kNoSocket) {
            if (error->cond == plat::Cond::busy) {
                continue;
            }
            return plat::kNoSocket;
        }
        // Only the address is compared, since the client's source port for this connection is not
        // known beforehand.
        if (peer.address == event->expected_peer) {
            return socket;
        }
        vtd__write_log("INET/aux_connect: event connection from an address that did not ask for it refused");
        plat::close_socket(socket);
    }
}

RemotePort* server_event_connect(TcpPort* port) {
    TcpPort* event = TCP_port(port->async);
    // A negative channel means the one wait was already used: the first call closes the listener
    // and stores -1, so a second call fails here.
    if (event == nullptr || event->channel < 0) {
        TCP_post_error(port, "accept", qel_net_event_connect_err, 0);
        return nullptr;
    }
    plat::OsError error;
    const plat::Socket socket = accept_expected(event, port->settings.connect_timeout_ms, &error);
    plat::close_socket(event->channel);
    // Without the reset the destructor would close the same number again, by then perhaps another
    // connection's socket.
    event->channel = -1;
    if (socket == plat::kNoSocket) {
        TCP_post_error(port, "accept", qel_net_event_connect_err, error.sys);
        return nullptr;
    }
    event->flags |= PORT_event_channel;
    event->handle = socket;
    event->peer_address = event->expected_peer;
    plat::set_no_delay(socket, nullptr);
    return event;
}

RemotePort* client_event_connect(TcpPort* port, WirePacket* packet) {
    const CountedString& answer = packet->response.data;
    // The copies below read up to byte 7, so a shorter answer must stop here. The family in bytes
    // 0 and 1 is not looked at.
    if (answer.address == nullptr || answer.length < kEventAnswerLength) {
        TCP_post_error(port, "connect", qel_net_event_connect_err, 0);
        return nullptr;
    }
    uint16_t number = 0;
    plat::NetAddress to;
    std::memcpy(&number, answer.address + 2, 2);
    std::memcpy(&to.address, answer.address + 4, 4);
    to.port = ntohs(number);
    // An address of zero names no host, so the event channel goes to the same server address as
    // the main connection.
    if (to.address == 0) {
        to.address = port->peer_address;
    }
    plat::OsError error;
    const plat::Socket socket = plat::open_stream_socket(&error);
    if (socket == plat::kNoSocket || !plat::connect_socket(socket, to, port->settings.connect_timeout_ms, &error)) {
        plat::close_socket(socket);
        TCP_post_error(port, "connect", qel_net_event_connect_err, error.sys);
        return nullptr;
    }
    // Made only after the connect succeeded, so a failure leaves port->async as it was.
    // TCP_connect makes ports without a parent, so the event port of such a connection joins no
    // list and no loop frees it.
    TcpPort* event = alloc_port(port->parent, port->settings);
    port->async = event;
    event->flags |= PORT_event_channel | (port->flags & PORT_no_oob);
    event->dummy_interval = port->dummy_interval;
    event->handle = socket;
    event->peer_address = to.address;
    return event;
}

}  // namespace

RemotePort* TCP_event_connect(RemotePort* port, WirePacket* packet, void (*)()) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr) {
        return nullptr;
    }
    // The server flags tell the sides apart: TCP_listen sets them and accepted connections inherit
    // them. The server waits while the client dials out, so the server's answer must be sent
    // before it calls this.
    return (tcp->server_flags & kServerFlags) != 0 ? server_event_connect(tcp) : client_event_connect(tcp, packet);
}

}  // namespace Kolvane
