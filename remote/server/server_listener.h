// server_listener: the server's TCP listener thread (the packet server on
// the listen name's service, else the configured one) and the end of a
// server: the listener stopped, then every attachment shut down.
#pragma once

#include <cstdint>

#include "remote/server/server_switches.h"

namespace Kolvane {

// Starts the listener thread when the flags hold srvr_inet.  A listen that
// fails is written to the server log and the thread ends; the server goes
// on.  In service mode (srvr_application clear) the thread is on the
// service's thread list while it runs.
void SRVR_start_listeners(const StartupState& state);

// Ends the listener: every connection is torn down (its work rolled back)
// and the thread joined.  Nothing when none runs.
void SRVR_stop_listeners();

// The TCP port the listener serves (0 while it does not listen).
uint16_t SRVR_listening_port();

// Ends a server's databases: the listener first, then every attachment
// that is left shut down.
void SRVR_shutdown_databases();

}  // namespace Kolvane
