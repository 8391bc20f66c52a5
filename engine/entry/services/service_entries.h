// service_entries.h: the engine entries of services-manager sessions, and
// the path setting the services manager hands the engine.
#pragma once

// A session handle is an engine handle of kind service naming a
// ServiceSession of the services manager (service_table.h).  The entries
// run outside the scheduler (the manager's own calls take it where they
// need the engine) and turn the manager's thrown errors into the call's
// status.  An error that a service thread posted into its session is
// answered once, by the next query after it.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"
#include "qvapi.h"

namespace Kolvane {

// *handle must be 0 (else bad_svc_handle, before any context).
QEL_STATUS ENG_service_attach(QEL_STATUS* status, uint16_t name_length, const char* name, EngineHandle* handle,
                              uint16_t spb_length, const uint8_t* spb);

// Each needs a live session handle (else bad_svc_handle).
QEL_STATUS ENG_service_detach(QEL_STATUS* status, EngineHandle* handle);
QEL_STATUS ENG_service_query(QEL_STATUS* status, EngineHandle* handle, uint32_t* reserved, uint16_t send_length,
                             const uint8_t* send_items, uint16_t receive_length, const uint8_t* receive_items,
                             uint16_t buffer_length, uint8_t* buffer);
QEL_STATUS ENG_service_start(QEL_STATUS* status, EngineHandle* handle, uint32_t* reserved, uint16_t spb_length,
                             const uint8_t* spb);

// The directory of the services manager's path item: the engine keeps no
// such setting, so it is ignored.
void ENG_ignore_path_setting(const char* path);

}  // namespace Kolvane
