// server_listener.cpp: the TCP listener thread over the packet server, its
// stop, and the shutdown of the databases at a server's end.
#include "remote/server/server_listener.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/threads/thread_support.h"
#include "dispatch/api/database_calls.h"
#include "platform/thread.h"
#include "qvapi.h"
#include "remote/server/packet_server.h"
#include "remote/server/server_threads.h"

namespace Kolvane {

namespace {

struct Listener {
    std::mutex lock;
    std::unique_ptr<PacketServer> server;
    plat::ThreadHandle thread;
    std::atomic<uint16_t> port{0};
    std::string listen_name;  // set before the thread starts
    bool service = false;
};

Listener& listener() {
    static Listener* const instance = new Listener;
    return *instance;
}

// The listener thread: the packet server on the listen name, until stopped.
int inet_listener_thread(void*) {
    Listener& tcp = listener();
    ServiceThreadRecord* record = tcp.service ? service_thread_enter() : nullptr;
    PacketServerSettings settings = SRVR_read_settings();
    if (tcp.listen_name.size() > 1)
        settings.tcp.service = tcp.listen_name.substr(1);
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    PacketServer* server = nullptr;
    {
        std::lock_guard guard(tcp.lock);
        tcp.server = std::make_unique<PacketServer>(settings);
        server = tcp.server.get();
    }
    if (server->listen(status)) {
        tcp.port = server->port_number();
        server->run();
        tcp.port = 0;
    } else {
        vtd__write_log_status(nullptr, status);
    }
    if (record)
        service_thread_leave(record);
    return 0;
}

}  // namespace

void SRVR_start_listeners(const StartupState& state) {
    if (!(state.flags & srvr_inet))
        return;
    Listener& tcp = listener();
    {
        std::lock_guard guard(tcp.lock);
        tcp.listen_name = state.inet_listen_name;
        tcp.service = !(state.flags & srvr_application);
    }
    plat::ThreadHandle thread;
    if (THR_spawn(&inet_listener_thread, nullptr, 3, 0, &thread) != 0) {
        vtd__write_log("koserver: the TCP listener thread could not start");
        return;
    }
    std::lock_guard guard(tcp.lock);
    tcp.thread = thread;
}

void SRVR_stop_listeners() {
    Listener& tcp = listener();
    plat::ThreadHandle thread;
    {
        std::lock_guard guard(tcp.lock);
        if (tcp.server)
            tcp.server->stop();
        thread = tcp.thread;
    }
    if (!thread)
        return;
    // The listener may still be making its server: stop it again until it ends.
    while (!plat::wait_thread(thread, 100)) {
        std::lock_guard guard(tcp.lock);
        if (tcp.server)
            tcp.server->stop();
    }
    std::lock_guard guard(tcp.lock);
    tcp.server.reset();
    tcp.thread.reset();
}

uint16_t SRVR_listening_port() { return listener().port; }

void SRVR_shutdown_databases() {
    SRVR_stop_listeners();
    DISP_purge_all_attachments();
}

}  // namespace Kolvane
