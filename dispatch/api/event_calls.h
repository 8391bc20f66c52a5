// event_calls.h: events through the dispatcher (declared in qvapi.h:
// qel_que_events, qel_cancel_events, qel_wait_for_event).
#pragma once

// Queue and cancel pass the event block and the caller's routine to the
// database's implementation.  A wait queues the block with a routine of
// its own whose argument is that wait's own record, and blocks outside the
// engine scheduler until that record is signalled: several threads waiting
// at once each wake only when their own events fire.  The routine copies
// the updated block into the caller's result block, never more than the
// caller's length.  The first wait of the process registers an exit
// cleanup that enables every implementation again.

#include "qvapi.h"
