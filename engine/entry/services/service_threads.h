// service_threads.h: the thread routines of the services whose work runs
// in the server: the server log, the users of the security database.
#pragma once

// Each routine gets the session of the run (its argument vector in
// session->arguments), signals the started event once it has read its
// arguments (or failed), reports output through the session's ring and
// errors into the session's status vector, and ends with SVC_finish
// (kSvcFinished), after which it must not touch the session.  A failure in
// the run never fails the start that launched it.
//
// Structured items in the output: strings {item, 2-byte little-endian
// length, bytes}; numbers {item, 4 bytes little-endian}.

#include <cstdint>
#include <string_view>

#include "engine/entry/services/service_session.h"

namespace Kolvane {

// Items of a user record in the output.
inline constexpr uint8_t kSvcUserId = 5;
inline constexpr uint8_t kSvcGroupId = 6;
inline constexpr uint8_t kSvcUserName = 7;
inline constexpr uint8_t kSvcFirstName = 10;
inline constexpr uint8_t kSvcMiddleName = 11;
inline constexpr uint8_t kSvcLastName = 12;

// The server log "kolvane.log" of the root, in pieces of at most 99
// characters; a log that cannot be opened or read gives 335544373 with
// "qv_fopen" or "qv_fgets" and the error number.
int SVC_get_log_file(ServiceSession* session);

// The user tool's commands on the security database (-ADD, -DELETE,
// -MODIFY with the user name and the column switches; -DISPLAY with or
// without a name), attached with the run's -USER and -PASSWORD.  Display
// writes each user as items 7, 10, 11, 12, 5 and 6.
int SVC_users_thread(ServiceSession* session);

// Writes one string or number item into the session's output.
void SVC_put_string_item(ServiceSession* session, uint8_t item, std::string_view text);
void SVC_put_number_item(ServiceSession* session, uint8_t item, int32_t value);

}  // namespace Kolvane
