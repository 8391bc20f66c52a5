// server_window.cpp: the stand-in for the window's message loop: the server
// ends on its stop signal, as a window-less server does.
#include "remote/server/server_window.h"

#include <unistd.h>

#include "common/process/process_signals.h"
#include "remote/server/server_listener.h"

namespace Kolvane {

int window_main(ServerFlags, int) {
    plat::SyncObject* stop =
        SYNC_process_signal_event(true, true, static_cast<uint32_t>(::getpid()), SERVER_STOP_SIGNAL);
    if (!stop)
        return 0;
    plat::OsError error;
    plat::wait_for(stop, plat::kWaitForever, &error);
    plat::close_object(stop);
    SRVR_shutdown_databases();
    return 0;
}

}  // namespace Kolvane
