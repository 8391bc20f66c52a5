// blr_messages.h: the layout of a statement's messages: parameter numbers,
// aligned offsets, the zeroed buffer they point into, and the message's
// declaration in the request being written.
#pragma once

// A message's parameters are numbered from the one added last (0) back to
// the one added first, and placed in that order, each at the next offset
// aligned for its type (VARCHAR, SMALLINT 2; INTEGER, QUAD, FLOAT, DATE,
// TIME, TIMESTAMP, BLOB, ARRAY 4; DOUBLE, D_FLOAT, BIGINT 8; the rest 1).
// The buffer is allocated zeroed in the context's default pool with room to
// start on an 8-byte boundary, so every aligned offset is aligned in memory.

#include <cstddef>
#include <cstdint>

namespace Kolvane {

struct SqlMessage;
struct SqlStatement;

// Bytes of slack the buffer gets beyond the message length.
inline constexpr size_t kBlrMessageSlack = 23;

// The alignment of a value of the data type in a message.
size_t BLR_message_alignment(uint8_t dtype);

// Numbers the message's parameters, lays them out, allocates the buffer
// and points each parameter's internal descriptor into it.  When a BLR
// buffer is being written it also declares the message: `message`, its
// number, the parameter count (word), each parameter's descriptor in
// number order.  A client of dialect 0 or 1 with a DATE, TIME or BIGINT
// parameter: -804 dsql_datatype_err with sql_dialect_datatype_unsupport.
// A message longer than 65,535 bytes: -904 imp_exc, never a wrapped length.
void BLR_lay_out_message(SqlStatement* statement, SqlMessage* message);

}  // namespace Kolvane
