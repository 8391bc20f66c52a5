// client_statements: what the statement routines and the batched fetch
// share: a message format made from a caller's BLR, the statement's ring of
// row buffers, and the reset of a statement's fetch state.
#pragma once

#include <cstdint>

#include "remote/wire/remote_objects.h"

namespace Kolvane {

// The statement's rows come one per request (the server said so at
// prepare): flag 0x04 of the statement.
inline constexpr uint16_t kRowPerRequest = RemoteStatement::kBlobs;

// The format of the first message of a BLR -> null for no BLR or one the
// message parser cannot read.  Owned by the caller.
MessageFormat* REM_parse_format(const uint8_t* blr, uint16_t length);

// Replaces *place by the format of the BLR (the old one freed, and the
// statement's current format dropped when it was the old one).
void REM_replace_format(RemoteStatement* statement, MessageFormat** place, const uint8_t* blr, uint16_t length);

// Gives the statement a ring whose buffers hold at least `length` bytes.
void REM_ensure_ring(RemoteStatement* statement, uint16_t length);

// Whether two formats lay out the same fields at the same places.
bool REM_same_layout(const MessageFormat* left, const MessageFormat* right);

}  // namespace Kolvane
