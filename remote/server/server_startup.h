// server_startup: the entry of the program koserver: the flags word, the
// command line, processor affinity and priority, and then one of its four
// shapes: a process that signals another to stop, a windowed application, a
// window-less application waiting for its stop signal, or a service.
#pragma once

// Exit codes (what the guardian's restart rule reads):
//   0  a clean stop (also switches z and k)
//   1  a configuration error: kolvane.conf missing or with illegal lines
//      (ended by the configuration store itself)
//   2  a start-up failure that a restart would not mend: another server
//      holds this machine's instance mutex or shared-memory area, the
//      program was started as a service by anything but the service
//      manager, or the service's start-up failed

#include <cstdint>

#include "remote/server/server_switches.h"

namespace Kolvane {

inline constexpr int kExitClean = 0;
inline constexpr int kExitConfiguration = 1;
inline constexpr int kExitStartFailure = 2;

// The named mutex one live server of a machine holds.
inline constexpr const char* kServerInstanceMutex = "KolvaneServerInstance";

// The program's main: -> the exit code.
int SRVR_main(int argc, char** argv);

// The start-up state of this process (after SRVR_main's scan).
const StartupState& SRVR_startup_state();

// Takes the instance mutex and makes the shared-memory area.  On failure
// reports message 213 (another server runs: its instance mutex is held) or
// 204 (a resource is in use) to the server log and, in application mode, in
// a message box, and -> false.  Call on a thread that lives as long as the
// server (the mutex is owned by it).
bool SRVR_open_local_servers(ServerFlags flags);

}  // namespace Kolvane
