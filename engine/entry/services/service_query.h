// service_query.h: the services manager's query: facts about the server and
// the output of the session's running service.
#pragma once

// Send items {item, 2-byte little-endian length, value} tune the reading
// (64: the time limit in seconds of the output items); receive items are
// answered in order into the buffer as clusters {item, 2-byte length,
// value} unless an item answers otherwise.  An answer that does not fit
// ends the query with the byte 2 (for the output items the byte 2 takes the
// answer's place and the query goes on); the byte 1 ends the answer when
// there is room.  Runs outside the scheduler: the service thread runs while
// the query waits for its output.

#include <cstdint>

#include "engine/entry/services/service_session.h"

namespace Kolvane {

// Receive items.
inline constexpr uint8_t kSvcInfoEnd = 1;
inline constexpr uint8_t kSvcInfoTruncated = 2;
inline constexpr uint8_t kSvcInfoAttachments = 50;
inline constexpr uint8_t kSvcInfoServerConfig = 53;
inline constexpr uint8_t kSvcInfoVersion = 54;
inline constexpr uint8_t kSvcInfoServerVersion = 55;
inline constexpr uint8_t kSvcInfoImplementation = 56;
inline constexpr uint8_t kSvcInfoCapabilities = 57;
inline constexpr uint8_t kSvcInfoSecurityDatabase = 58;
inline constexpr uint8_t kSvcInfoRootDirectory = 59;
inline constexpr uint8_t kSvcInfoLockDirectory = 60;
inline constexpr uint8_t kSvcInfoMessageDirectory = 61;
inline constexpr uint8_t kSvcInfoLine = 62;
inline constexpr uint8_t kSvcInfoToEof = 63;
inline constexpr uint8_t kSvcInfoTimeout = 64;
inline constexpr uint8_t kSvcInfoOutput66 = 66;
inline constexpr uint8_t kSvcInfoRunning = 67;
inline constexpr uint8_t kSvcInfoOutput68 = 68;
inline constexpr uint8_t kSvcInfoOnline = 73;
inline constexpr uint8_t kSvcInfoOffline = 74;
inline constexpr uint8_t kSvcInfoSetConfig = 75;
inline constexpr uint8_t kSvcInfoDefaultConfig = 76;
inline constexpr uint8_t kSvcInfoPathSetting = 77;

// Answers the receive items into buffer.  Errors are thrown: a session
// without a user asking anything but 53, 58 or 77 (bad_spb_form); items 73
// to 76 without the administrator's right (insufficient_svc_privileges
// with the item's name); a legacy file that cannot be written (file_in_use
// with its path).
void SVC_query(ServiceSession* session, uint16_t send_length, const uint8_t* send_items, uint16_t receive_length,
               const uint8_t* receive_items, uint16_t buffer_length, uint8_t* buffer);

}  // namespace Kolvane
