// server_window: the server's hidden window and its message loop.  This is
// the place the window's code plugs in: until it does, window_main stands in
// for the loop by waiting for the process's stop signal, then shuts every
// attachment down.
#pragma once

#include "remote/server/server_switches.h"

namespace Kolvane {

// Runs the window on the calling thread until it is destroyed.  -> the exit
// code of its message loop (0).
int window_main(ServerFlags flags, int show_state);

}  // namespace Kolvane
