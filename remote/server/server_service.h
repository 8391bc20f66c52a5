// server_service: the server run as the service "KolvaneServer": its main
// routine, the control handler with the guardian's control, the status
// reports, the error report to the event log, the body that starts the
// listeners and the window, and the shutdown that takes every database down.
#pragma once

// Status sequence: start pending (check points 1, 2, wait hint 3000) ->
// running -> (stop control) stop pending 1 from the handler, then 2, 3, ...
// from the main routine while it waits for the shutdown thread, at most nine
// rounds of ServiceStopWaitTime seconds -> stopped.  The stop event is set
// by the stop control and by every reported service error, nothing else.

#include <cstdint>

#include "platform/service.h"
#include "platform/thread.h"
#include "remote/server/server_switches.h"

namespace Kolvane {

inline constexpr const char* kServiceName = "KolvaneServer";
inline constexpr const char* kServiceEventSource = "Kolvane Server";
inline constexpr const char* kGuardianMutexName = "KolvaneGuardianMutex";
inline constexpr uint32_t SERVICE_CONTROL_GUARDIAN = 128;
// The window thread that ends this soon after its start failed.
inline constexpr int kWindowStartWaitMs = 2000;

// The body the service main starts (the listeners and the window), and the
// start-up state (the flags word, the listen name) it and the window are
// handed.
using ServiceBody = int (*)(void* argument);
void service_register_body(ServiceBody body, const char* name, const StartupState& startup);

// The service main routine the dispatcher runs.
void service_main(int argc, char** argv);

// The control handler.
void service_control_handler(uint32_t control);

// Reports one status; a failed report is reported as "SetServiceStatus",
// which stops the service.  -> whether it was written.
bool report_service_status(plat::service::State state, uint32_t exit_code, uint32_t check_point, uint32_t wait_hint_ms);

// Writes "Kolvane Server error: <errno>" and the message to the event log,
// then sets the stop event when it exists.
void report_service_error(const char* message);

// The service body: the listeners, then the window thread; reports "Could
// not start service" when the window thread ends within 2000 ms.
int service_body_thread(void* argument);

// The shutdown: logs the attachments when there are any, then stops the
// listeners and shuts every attachment down.
int service_shutdown_thread(void* argument);

// The exit code of the last run of service_main: 0 when it stopped on a
// stop control, else the error that stopped the start-up.
uint32_t SRVR_service_exit_code();

// Whether a service error (a failed status report, a window that could not
// start) stopped the service.
bool SRVR_service_failed();

}  // namespace Kolvane
