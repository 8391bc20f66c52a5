// service_calls.h: the public calls of the services manager's sessions
// (declared in qvapi.h: attach, detach, query, start), each passed to the
// implementation that made the session.
#pragma once

// A session handle is a handle of kind service naming its implementation
// and that implementation's own session handle.  Attach offers the
// service name to the implementations in order as database attach does
// (the first real error kept); when all of them decline it answers
// service_att_err.

#include "qvapi.h"

namespace Kolvane {

// Registers the routine the services manager calls to stop the server
// process once a session has taken the server off line (null: none, and the
// process exits with 0).  The server window registers its own close.
void DISP_set_service_shutdown(void (*routine)(void* argument), void* argument);

}  // namespace Kolvane
