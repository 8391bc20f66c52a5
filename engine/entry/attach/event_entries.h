// event_entries.h: the engine entries of event interest: queueing the
// interest of an attachment in named events of its database, and taking
// it back.
#pragma once

// An attachment's first queue opens its session with the event manager
// (AttachmentRecord::event_session); the session lives until the
// attachment's release closes it (ENG_close_event_session).  Events are
// posted under the database as parent event, named by the key of the
// database lock.

#include <cstdint>

#include "common/ipc/event_manager.h"
#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

// Queues interest in the events of the event block; routine(argument, ...)
// is called once, when one of them is posted.  *id gets the interest's id.
// A failure of the event manager returns its code.
QEL_STATUS ENG_que_events(QEL_STATUS* status, EngineHandle attachment, uint32_t* id, uint16_t length,
                          const uint8_t* events, EventDeliveryRoutine routine, void* argument);

// Takes back the interest *id names (an unknown or delivered one is
// ignored).
QEL_STATUS ENG_cancel_events(QEL_STATUS* status, EngineHandle attachment, const uint32_t* id);

// Closes the attachment's event session, when it opened one.
void ENG_close_event_session(AttachmentRecord* attachment);

}  // namespace Kolvane
