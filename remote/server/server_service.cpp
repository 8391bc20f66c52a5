// server_service.cpp: the service main, its control handler and status
// reports, the body and window threads and the shutdown thread.
#include "remote/server/server_service.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/config/config.h"
#include "common/threads/thread_support.h"
#include "dispatch/api/database_calls.h"
#include "platform/eventlog.h"
#include "platform/sync.h"
#include "qvapi.h"
#include "remote/server/server_listener.h"
#include "remote/server/server_threads.h"
#include "remote/server/server_window.h"

namespace Kolvane {

namespace {

using plat::service::State;

// Also the hint of the first stop-pending report, which the control handler sends.
constexpr uint32_t kStartWaitHintMs = 3000;
constexpr uint32_t kStopWaitHintMs = 60000;
// Bounds the wait for the shutdown thread: nine rounds of the configured stop wait time, so a
// setting of 10 seconds gives at most 90.
constexpr int kStopRounds = 9;
constexpr size_t kNamesBufferSize = 1024;

// One instance serves the service main, the control handler and the threads. body, name and
// startup are written before the service main runs and only read afterwards, so they need no lock.
struct ServiceState {
    ServiceBody body = nullptr;
    std::string name = kServiceName;
    StartupState startup;
    std::mutex lock;                         // the stop event's handle and the mutex flag
    plat::SyncObject* stop_event = nullptr;  // exists only while the service main waits
    plat::SyncObject* guardian_mutex = nullptr;
    bool guardian_owned = false;
    uint32_t exit_code = 0;
    std::atomic<bool> failed{false};  // a service error was reported
};

// The instance is never deleted, so a thread still running while the process exits can go on using
// it.
ServiceState& state() {
    static ServiceState* const instance = new ServiceState;
    return *instance;
}

int window_thread(void*) {
    ServiceThreadRecord* record = service_thread_enter();
    if (CONF_read_create_internal_window())
        window_main(state().startup.flags, SRVR_window_calls());
    service_thread_leave(record);
    return 0;
}

// The flag is cleared but the handle stays open, so a second stop control does not release the
// mutex again. It must run on the thread that took the mutex, which is why the control handler
// calls it.
void release_guardian_mutex() {
    ServiceState& service = state();
    std::lock_guard guard(service.lock);
    if (service.guardian_owned && service.guardian_mutex) {
        plat::release_mutex(service.guardian_mutex, nullptr);
        service.guardian_owned = false;
    }
}

// The lock matters because the service main closes the event and nulls the pointer under it; a
// late caller then finds null and does nothing.
void set_stop_event() {
    ServiceState& service = state();
    std::lock_guard guard(service.lock);
    if (service.stop_event)
        plat::set_event(service.stop_event, nullptr);
}

// Reports the start-up steps; -> 0 when the service runs and its stop
// event was set, else the error that stopped it.
uint32_t start_and_wait() {
    // The result is 0 also when a service error set the event; SRVR_service_failed() tells that
    // case from an ordinary stop.
    ServiceState& service = state();
    if (!report_service_status(State::start_pending, 0, 1, kStartWaitHintMs))
        return errno ? static_cast<uint32_t>(errno) : EIO;
    plat::OsError error;
    plat::SyncObject* stop = plat::create_event(nullptr, true, false, nullptr, &error);
    if (!stop)
        return static_cast<uint32_t>(error.sys ? error.sys : EIO);
    {
        // Published before the body thread starts, so an error the body reports can already wake
        // the wait below.
        std::lock_guard guard(service.lock);
        service.stop_event = stop;
    }
    if (!report_service_status(State::start_pending, 0, 2, kStartWaitHintMs))
        return EIO;
    if (THR_spawn(service.body, nullptr, 0, 0, nullptr) != 0)
        return EAGAIN;
    if (!report_service_status(State::running, 0, 0, 0))
        return EIO;
    // Blocks here for the service's whole life, until the stop control or a reported service error
    // sets the event.
    const plat::WaitOutcome outcome = plat::wait_for(stop, plat::kWaitForever, &error);
    return outcome.status == plat::WaitStatus::signalled ? 0 : static_cast<uint32_t>(error.sys ? error.sys : EIO);
}

}  // namespace

// Must be called before the service main runs, which spawns `body` and registers its control
// handler under `name`. The name is copied, so the caller's string need not last.
void service_register_body(ServiceBody body, const char* name, const StartupState& startup) {
    ServiceState& service = state();
    service.body = body;
    service.name = name;
    service.startup = startup;
}

uint32_t SRVR_service_exit_code() { return state().exit_code; }

bool SRVR_service_failed() { return state().failed; }

// A report that fails is itself a service error: it marks the service failed and sets the stop
// event, so the service main wakes and shuts down.
bool report_service_status(State current, uint32_t exit_code, uint32_t check_point, uint32_t wait_hint_ms) {
    plat::service::Status status;
    status.state = current;
    status.exit_code = exit_code;
    status.check_point = check_point;
    status.wait_hint_ms = wait_hint_ms;
    plat::OsError error;
    if (plat::service::report_status(state().name.c_str(), status, &error))
        return true;
    // Set just before the call because report_service_error takes its error number from errno.
    errno = error.sys ? error.sys : EIO;
    report_service_error("SetServiceStatus");
    return false;
}

// Callers must not hold the service lock, since set_stop_event takes it and it is not recursive.
// An event log that cannot be opened does not prevent the stop.
void report_service_error(const char* message) {
    // Read first, before the calls below can change errno.
    const int last = errno;
    char first[128];
    std::snprintf(first, sizeof first, "%s error: %lu", kServiceEventSource, static_cast<unsigned long>(last));
    plat::EventSource source;
    plat::OsError error;
    if (source.open(kServiceEventSource, &error))
        source.report(plat::EventType::error, 0, 0, {first, message}, &error);
    // Set before the event, so the thread the event wakes already sees the failure.
    state().failed = true;
    set_stop_event();
}

// Whatever ends start_and_wait, a failed start included, the databases are shut down before the
// stopped state is reported with its exit code.
void service_main(int, char**) {
    ServiceState& service = state();
    plat::OsError error;
    if (!plat::service::register_control_handler(service.name.c_str(), &service_control_handler, &error))
        return;
    service.exit_code = start_and_wait();
    {
        // Closing and nulling under one lock keeps set_stop_event from signalling a closed event.
        std::lock_guard guard(service.lock);
        plat::close_object(service.stop_event);
        service.stop_event = nullptr;
    }
    // The shutdown gets a thread of its own so that this one can keep reporting progress while it
    // runs.
    plat::ThreadHandle shutdown;
    THR_spawn(&service_shutdown_thread, nullptr, 3, 0, &shutdown);
    // Widened before multiplying, so a large number of seconds does not overflow in milliseconds.
    const int64_t round_ms = int64_t{CONF_read_service_stop_wait_time()} * 1000;
    for (int round = 0; round < kStopRounds; ++round) {
        // The check point has to grow with each report: the control handler sent 1, so the rounds
        // send 2 to 10.
        report_service_status(State::stop_pending, 0, static_cast<uint32_t>(round + 2), kStopWaitHintMs);
        // If the thread could not be spawned, `shutdown` is empty and the loop ends after one
        // report.
        if (!shutdown || plat::wait_thread(shutdown, round_ms))
            break;
    }
    report_service_status(State::stopped, service.exit_code, 0, 0);
}

void service_control_handler(uint32_t control) {
    ServiceState& service = state();
    switch (control) {
    case plat::service::kControlStop:
        // Reported before the event is set, so this check point 1 comes ahead of the service
        // main's own stop reports.
        report_service_status(State::stop_pending, 0, 1, kStartWaitHintMs);
        release_guardian_mutex();
        set_stop_event();
        return;
    case SERVICE_CONTROL_GUARDIAN: {
        plat::OsError error;
        plat::SyncObject* mutex = plat::open_mutex(kGuardianMutexName, &error);
        if (mutex) {
            // Owned by this thread until the stop control releases it; when
            // the process dies holding it, the guardian sees it abandoned.
            const plat::WaitOutcome outcome = plat::wait_for(mutex, plat::kWaitForever, &error);
            // Taken only after the endless wait; holding it during the wait would block
            // set_stop_event for as long.
            std::lock_guard guard(service.lock);
            // When the control comes again with a new handle, the earlier one is released if owned
            // and closed, so only one is held at a time.
            if (service.guardian_mutex && service.guardian_mutex != mutex) {
                if (service.guardian_owned)
                    plat::release_mutex(service.guardian_mutex, nullptr);
                plat::close_object(service.guardian_mutex);
            }
            service.guardian_mutex = mutex;
            // An abandoned mutex also passes to the waiter, so it counts as owned and has to be
            // released later.
            service.guardian_owned = outcome.status == plat::WaitStatus::signalled ||
                                     outcome.status == plat::WaitStatus::abandoned;
        }
        report_service_status(State::running, 0, 0, 0);
        return;
    }
    default:
        report_service_status(State::running, 0, 0, 0);
        return;
    }
}

// Returning from here does not end the service, whose main waits on the stop event and not on this
// thread.
int service_body_thread(void*) {
    ServiceState& service = state();
    SRVR_start_listeners(service.startup);
    if (!(service.startup.flags & srvr_ipc))
        return 0;
    plat::ThreadHandle window;
    // The wait is meant to time out: a window thread still running after kWindowStartWaitMs counts
    // as started, and one that ended sooner does not.
    if (THR_spawn(&window_thread, nullptr, 3, 0, &window) == 0 && !plat::wait_thread(window, kWindowStartWaitMs))
        return 0;
    // This also sets the stop event, so the service shuts down.
    report_service_error("Could not start service");
    return 0;
}

// The attachments are described and logged first, because the shutdown at the end leaves none to
// list.
int service_shutdown_thread(void*) {
    uint8_t own[kNamesBufferSize];
    uint16_t attachments = 0;
    uint16_t databases = 0;
    void* names = DISP_describe_attachments(own, sizeof own, 2, &attachments, &databases);
    if (attachments > 0) {
        vtd__write_log("Shutting down the Kolvane service with %d active connection(s) to %d database(s)",
                       static_cast<int>(attachments), static_cast<int>(databases));
        if (names) {
            const auto* at = static_cast<const uint8_t*>(names);
            // The list is a two-byte count, low byte first, then for each name a two-byte length
            // and its bytes. For 01 00 03 00 and three letters, count is 1, length is 3 and `at`
            // moves on by 5.
            const unsigned count = at[0] | (at[1] << 8);
            at += 2;
            for (unsigned i = 0; i < count; ++i) {
                const unsigned length = at[0] | (at[1] << 8);
                // The names carry no terminator, so each is copied into a string before it is
                // printed with %s.
                const std::string name(reinterpret_cast<const char*>(at + 2), length);
                vtd__write_log("The database %s was being accessed when the server was shutdown", name.c_str());
                at += 2 + length;
            }
        }
    }
    // The names come back either in `own` or in a block allocated for them, and only the latter is
    // freed.
    if (names && names != own)
        vtd__dealloc(names);
    SRVR_shutdown_databases();
    return 0;
}

}  // namespace Kolvane
