// wire_operations.h: the protocol's operation codes, the packet form each
// code carries and the framing that precedes a message in a batch of rows.
// The table itself is wire_operations.def.
#pragma once

#include <cstdint>

namespace Kolvane {

// The 32-bit unit that opens every packet.  Values are the protocol's.
enum WireOperation : int32_t {
    WIRE_NONE = 0,  // a cleared packet
#define KO_WIRE_OP(code, name, form) name = code,
#include "remote/wire/wire_operations.def"
#undef KO_WIRE_OP
};

// Highest operation code of the protocol.
inline constexpr int32_t kWireOperationMax = 86;

// The field layouts a packet can carry after its operation unit (the
// records of wire_packet.h).  `none`: the code has no wire form and the
// codec refuses it; `operation_only`: nothing follows the operation unit.
enum class WireForm : uint8_t {
    none,
    operation_only,
    connect,
    accept,
    response,
    attach,
    object,
    compile,
    data,
    data_message,
    transaction,
    blob,
    blob2,
    segment,
    info,
    service_info,
    service_start,
    event,
    event_cancel,
    prepare2,
    aux,
    ddl,
    slice,
    slice_response,
    seek,
    sql_data,
    sql_data2,
    sql_statement,
    sql_immediate2,
    fetch,
    fetch_response,
    free_statement,
    set_cursor,
    insert,
    sql_response,
    transact,
    transact_response,
};

// The form of an operation code; WireForm::none for a code the protocol
// does not define (negative, above 86, or one of the gaps) and for WIRE_EXIT.
WireForm WIRE_form(int32_t operation);

// The constant's name ("WIRE_ATTACH"), or null for a code without a row.
const char* WIRE_operation_name(int32_t operation);

// Bytes of packet framing that precede a message in a batch of rows: 32 for
// the two responses, 24 for the three sends, 12 for the fetch response, 0
// for every other operation.
int32_t protocol_overhead(int32_t operation);

}  // namespace Kolvane
