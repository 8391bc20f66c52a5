// server_startup.cpp: the start-up of koserver, its listener thread, the
// instance check and the window-less wait for the stop signal.
#include "remote/server/server_startup.h"

#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <thread>

#include "common/config/config.h"
#include "common/process/process_signals.h"
#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "platform/ui.h"
#include "qvapi.h"
#include "remote/server/ipc_server.h"
#include "remote/server/server_listener.h"
#include "remote/server/server_service.h"
#include "remote/server/server_window.h"
#include "remote/transport/xnet_area.h"

namespace Kolvane {

namespace {

// Starts the server process: reads its command line, then runs it in the shape the flags and
// configuration pick. SRVR_main fills the one start-up state first, and the helpers read it
// afterwards. The version and stop switches end the process early, before the instance mutex is
// touched. In the service and windowed shapes the mutex and shared-memory area are taken before
// anything is served, on the thread that stays until the end. The windowed and window-less shapes
// finish by shutting every database down.
constexpr const char* kWindowTitle = "Kolvane Server";
constexpr const char* kMessageAnotherServer =
    "The Kolvane Server failed to startup\nbecause another instance of the server\nis already running.";
constexpr const char* kMessageResourceInUse =
    "The Kolvane server failed to startup\nbecause a needed resource is in use.\nInsure that all previously "
    "connected\nKolvane client applications have\nterminated and try again.";
// The nice values the priority classes stand for.
constexpr int kNiceHigh = -10;
constexpr int kNiceIdle = 19;

// Reset and filled by SRVR_main before it picks a shape. apply_priority, run_window and
// run_service read it, so none of them may run before the switches are parsed.
StartupState g_state;

// The instance mutex this server holds until its exit.
plat::SyncObject* g_instance = nullptr;

// Registered as a cleanup once the mutex has been taken; the argument is unused because the handle
// is kept in g_instance.
void close_instance(void*) {
    plat::close_object(g_instance);
    g_instance = nullptr;
}

void apply_affinity() {
    const int32_t mask = CONF_read_cpu_affinity_mask();
    plat::OsError error;
    // A refused mask is only logged; the start-up goes on with the affinity the process already
    // has.
    if (!plat::process::set_affinity_mask(static_cast<uint32_t>(mask), &error))
        vtd__write_log("koserver: CpuAffinityMask %d could not be applied: %s", static_cast<int>(mask),
                       plat::error_text(error.sys).c_str());
}

void apply_priority() {
    plat::OsError ignored;  // a raise refused for lack of privilege leaves it as it is
    // Needs the parsed flags as well as the configured level, so it runs after the command line
    // scan.
    switch (SRVR_priority_class(g_state.flags, CONF_read_process_priority_level())) {
    case PriorityClass::high:
        plat::process::set_priority(kNiceHigh, &ignored);
        break;
    case PriorityClass::idle:
        plat::process::set_priority(kNiceIdle, &ignored);
        break;
    case PriorityClass::unchanged:
        break;
    }
}

// The window-less application: the stop signal, then every database down.
int wait_for_stop_signal() {
    plat::SyncObject* stop =
        SYNC_process_signal_event(true, true, static_cast<uint32_t>(::getpid()), SERVER_STOP_SIGNAL);
    // Without the event nothing could end the wait below, so the listeners already started are
    // stopped and the start counts as failed.
    if (!stop) {
        vtd__write_log("koserver: the stop signal could not be made");
        SRVR_stop_listeners();
        return kExitStartFailure;
    }
    plat::OsError error;
    // The outcome is not examined: once the wait returns, the databases are shut down.
    plat::wait_for(stop, plat::kWaitForever, &error);
    plat::close_object(stop);
    SRVR_shutdown_databases();
    return kExitClean;
}

// The windowed application.  Its stop signal (switch k) ends the window as
// its Shutdown does, so the server can be stopped from a command line too;
// then the listener stops and every attachment is shut down.
int run_window() {
    plat::SyncObject* stop = SYNC_process_signal_event(true, true, static_cast<uint32_t>(::getpid()), SERVER_STOP_SIGNAL);
    std::atomic<bool> ended{false};
    std::thread watcher;
    if (stop) {
        // The watcher borrows both the event and the local flag `ended`, so it must be joined
        // before this function returns.
        watcher = std::thread([stop, &ended] {
            plat::OsError error;
            plat::wait_for(stop, plat::kWaitForever, &error);
            // The window may not stand yet when the signal comes.
            while (!ended.load()) {
                const plat::win::Window window = plat::win::find_window(kServerWindowClass, kServerWindowTitle);
                // The search goes by class and title, which another process could share, so the
                // window must also belong to this process before it is told to go.
                if (window && plat::win::window_process(window) == ::getpid()) {
                    window_post_destroy(reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
                    return;
                }
                // Looks again every 50 ms until the window stands or window_main has returned.
                plat::sleep_ms(50);
            }
        });
    }
    // Blocks in the message loop until the window is gone, or returns at once when the window
    // could not start.
    const int code = window_main(g_state.flags, SRVR_window_calls());
    // Stored before the event is set, so a watcher woken by that event finds its loop condition
    // false and returns without looking for a window.
    ended = true;
    if (stop) {
        plat::OsError error;
        plat::set_event(stop, &error);
        // The join comes before the close because the watcher may still be waiting on this event.
        watcher.join();
        plat::close_object(stop);
    }
    SRVR_shutdown_databases();
    return code;
}

int run_service() {
    // The body and start-up state are registered before the dispatcher runs, because service_main
    // starts that body.
    service_register_body(&service_body_thread, kServiceName, g_state);
    plat::OsError error;
    if (!plat::service::run_dispatcher(kServiceName, &service_main, &error)) {
        report_service_error("StartServiceCtrlDispatcher failed");
        return kExitStartFailure;
    }
    // A clean exit needs both a zero exit code and no reported service error; either one alone
    // gives exit code 2.
    return SRVR_service_exit_code() == 0 && !SRVR_service_failed() ? kExitClean : kExitStartFailure;
}

}  // namespace

const StartupState& SRVR_startup_state() { return g_state; }

bool SRVR_open_local_servers(ServerFlags flags) {
    plat::OsError error;
    bool another = false;
    // Created without taking ownership; the wait of zero length below then tries to take it
    // without blocking.
    plat::SyncObject* instance = plat::create_mutex(kServerInstanceMutex, false, nullptr, &error);
    if (instance) {
        const plat::WaitOutcome taken = plat::wait_for(instance, 0, &error);
        // A time-out means that another live owner holds the mutex. Failing to create it, or a
        // failed wait, leaves this false and leads to the resource message instead.
        another = taken.status == plat::WaitStatus::timed_out;
        // An abandoned mutex counts as taken: its last owner ended without releasing it, so no
        // server is running.
        if (taken.status == plat::WaitStatus::signalled || taken.status == plat::WaitStatus::abandoned) {
            // Held until the process ends.
            g_instance = instance;
            // Registered before the shared memory is tried. If that fails, the mutex stays held
            // and the cleanup closes it, while `another` is false and the resource message is
            // shown.
            vtd__add_cleanup(&close_instance, nullptr);
            if (xnet_start_server(0, 0, 0, 0) && IPS_init_configured())
                return true;
        } else {
            plat::close_object(instance);
        }
    }
    const char* text = another ? kMessageAnotherServer : kMessageResourceInUse;
    // Only application mode shows a box; a service has the log alone.
    if (flags & srvr_application)
        plat::ui::message_box(text, kWindowTitle, plat::ui::Buttons::ok, plat::ui::Icon::error);
    vtd__write_log("%s", text);
    return false;
}

int SRVR_main(int argc, char** argv) {
    g_state = StartupState();
    apply_affinity();
    SCH_enable_threads(-1);
    SRVR_parse_switches(SRVR_command_line(argc, argv), &g_state);
    // Tested before the stop target: "-k 1234 -z" has set both, but only prints the version and
    // signals no process.
    if (g_state.print_version) {
        std::fputs(SRVR_version_line().c_str(), stdout);
        std::fflush(stdout);
        return kExitClean;
    }
    // Leaves before the instance mutex is tried, which the server being stopped may well hold.
    if (g_state.stop_target != 0) {
        SYNC_post_process_signal(g_state.stop_target, SERVER_STOP_SIGNAL, nullptr);
        return kExitClean;
    }
    // Must come before window_main runs, which chooses its window class by the local IPC flag.
    SRVR_enable_transports(&g_state);
    apply_priority();
    SYNC_init_signals();
    SYNC_rearm_fpe_handler();
    // The application flag comes from switch a or d; without it the process has to be a service.
    if (!(g_state.flags & srvr_application)) {
        // Started by hand, not by the service manager: nothing to serve.
        if (!plat::service::started_as_service(kServiceName)) {
            report_service_error("StartServiceCtrlDispatcher failed");
            return kExitStartFailure;
        }
        if (!SRVR_open_local_servers(g_state.flags))
            return kExitStartFailure;
        return run_service();
    }
    if (!CONF_read_create_internal_window()) {
        SRVR_start_listeners(g_state);
        return wait_for_stop_signal();
    }
    // Taken on this thread, which then stays in run_window, so the owner of the mutex lives as
    // long as the server.
    if (!SRVR_open_local_servers(g_state.flags))
        return kExitStartFailure;
    SRVR_start_listeners(g_state);
    return run_window();
}

}  // namespace Kolvane
