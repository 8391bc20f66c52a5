// tcp_state.cpp: the TCP port record, the settings read from the
// configuration, the end of a connection and the posting of its errors.
#include "remote/transport/tcp_state.h"

#include <unordered_map>

#include "common/config/config.h"
#include "platform/net.h"

namespace Kolvane {
namespace {

constexpr uint32_t kDefaultBufferSize = 8192;
constexpr int32_t kSmallestBuffer = 1448;
constexpr int32_t kLargestBuffer = 32768;

// The table finds ports by number and does not own them, so a port must be taken out before it is
// deleted. Where the list lock is held too, as in free_list, that one is taken first.
struct LiveTable {
    std::mutex lock;
    std::unordered_map<uint32_t, TcpPort*> ports;
    uint32_t next_id = 1;
};

LiveTable& live_table() {
    static LiveTable table;
    return table;
}

bool is_event_code(QEL_STATUS code) { return code == qel_net_event_connect_err || code == qel_net_event_listen_err; }

}  // namespace

// A value out of range is replaced, not moved to the nearest limit: 1447 and 32769 both give 8192,
// while 1448 and 32768 stay.
uint32_t TCP_buffer_size(int32_t configured) {
    return configured < kSmallestBuffer || configured > kLargestBuffer ? kDefaultBufferSize
                                                                       : static_cast<uint32_t>(configured);
}

TcpSettings TCP_read_settings() {
    TcpSettings settings;
    settings.buffer_size = TCP_buffer_size(CONF_read_tcp_remote_buffer_size());
    if (const char* service = CONF_read_remote_service_name(); service != nullptr && *service != 0) {
        settings.service = service;
    }
    settings.service_port = static_cast<uint16_t>(CONF_read_remote_service_port());
    if (const char* address = CONF_read_remote_bind_address(); address != nullptr) {
        settings.bind_address = address;
    }
    settings.aux_port = static_cast<uint16_t>(CONF_read_remote_aux_port());
    // One setting in seconds feeds four time-outs in milliseconds: 180 gives 180000 in each. Zero
    // or less leaves the defaults.
    if (const int32_t timeout = CONF_read_connection_timeout(); timeout > 0) {
        settings.connect_timeout_ms = timeout * 1000;
        settings.handshake_timeout_ms = timeout * 1000;
        settings.packet_timeout_ms = timeout * 1000;
        settings.send_timeout_ms = timeout * 1000;
    }
    return settings;
}

TcpPort::TcpPort() { kind = kPortTcp; }

TcpPort::~TcpPort() {
    plat::close_socket(handle);
    plat::close_socket(channel);
}

TcpPort* TCP_port(RemotePort* port) { return port == nullptr ? nullptr : dynamic_cast<TcpPort*>(port); }

// Where both are needed, this lock comes before a port's own lock. TCP_end and TCP_disconnect keep
// that order, and code that reversed it could deadlock with them.
std::recursive_mutex& TCP_port_lists() {
    static std::recursive_mutex lock;
    return lock;
}

void TCP_end(RemotePort* port, TcpEnd why) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr) {
        return;
    }
    {
        std::lock_guard lists(TCP_port_lists());
        // Only an open port becomes broken; one already disconnected keeps that state, which tells
        // the loop it may free the port.
        if (tcp->state == kPortOpen) {
            tcp->state = kPortBroken;
        }
        std::lock_guard guard(tcp->lock);
        // The cause that came first is kept: a failed send followed by a failed read still reports
        // send_failed.
        if (tcp->end == TcpEnd::none) {
            tcp->end = why;
        }
        tcp->input_closed = true;
    }
    tcp->input_ready.notify_all();
    plat::shutdown_socket(tcp->handle);
    TCP_wake_loop(tcp);
}

TcpEnd TCP_end_reason(RemotePort* port) {
    TcpPort* tcp = TCP_port(port);
    if (tcp == nullptr) {
        return TcpEnd::none;
    }
    std::lock_guard guard(tcp->lock);
    return tcp->end;
}

bool TCP_post_error(RemotePort* port, const char* operation, QEL_STATUS code, int error) {
    if (error != 0) {
        vtd__write_log("INET/inet_error: %s errno = %d", operation, error);
    }
    REMOTE_post_network_error(port, port->connection_name.c_str(), code, error);
    port->flags |= PORT_error_posted;
    // An event channel that cannot be made fails its request; the
    // connection it was asked for goes on.
    if (!is_event_code(code)) {
        // qel_net_write_err gives send_failed; any other code that gets here, a failed connect
        // included, gives read_failed.
        TCP_end(port, code == qel_net_write_err ? TcpEnd::send_failed : TcpEnd::read_failed);
    }
    return false;
}

void TCP_register_live(TcpPort* port) {
    LiveTable& table = live_table();
    std::lock_guard guard(table.lock);
    // Zero marks a port that is not registered, and after the counter wraps past 4294967295 an old
    // number may still be in use; both are skipped.
    while (table.next_id == 0 || table.ports.count(table.next_id) != 0) {
        ++table.next_id;
    }
    port->live_id = table.next_id++;
    table.ports[port->live_id] = port;
}

void TCP_unregister_live(TcpPort* port) {
    LiveTable& table = live_table();
    std::lock_guard guard(table.lock);
    // Clearing the number makes a second call do nothing, as when free_list meets a port already
    // disconnected.
    if (port->live_id != 0) {
        table.ports.erase(port->live_id);
        port->live_id = 0;
    }
}

RemotePort* TCP_find_live_port(uint32_t live_id, uint32_t peer) {
    LiveTable& table = live_table();
    std::lock_guard guard(table.lock);
    const auto found = table.ports.find(live_id);
    // TCP_end leaves a broken port in the table until its disconnect, so the state is tested as
    // well as the number and the peer address.
    if (found == table.ports.end() || found->second->peer_address != peer || found->second->state != kPortOpen) {
        return nullptr;
    }
    return found->second;
}

uint32_t TCP_live_count() {
    LiveTable& table = live_table();
    std::lock_guard guard(table.lock);
    return static_cast<uint32_t>(table.ports.size());
}

void TCP_wake_loop(RemotePort* port) {
    TcpPort* listener = TCP_port(port->parent != nullptr ? port->parent : port);
    if (listener == nullptr) {
        return;
    }
    std::lock_guard lists(TCP_port_lists());
    // The callback may be empty, and then there is no loop to wake. It runs with the list lock
    // held, so it must be short.
    if (listener->wake_loop) {
        listener->wake_loop();
    }
}

}  // namespace Kolvane
