// serve_requests: the packets that compile, start, feed, read and release
// a BLR request, run a DDL string or a one-shot transact request, each
// served through the public API.
#pragma once

#include <cstdint>

#include "remote/server/server_replies.h"

namespace Kolvane {

// A request whose message slots hold the formats of the BLR's messages,
// each message a ring of one holding no data; the highest message number
// gives the slots (one slot when the BLR declares none) -> null when the
// BLR is no message BLR.  Not linked, no id, no engine handle.
RemoteRequest* SRVR_parse_request(const uint8_t* blr, uint32_t length);

}  // namespace Kolvane
