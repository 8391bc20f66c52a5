// sqlda.h: turning a descriptor area (XSQLDA, or the older SQLDA) into a
// message BLR and message and back, and filling an area from the reply of
// a describe.
#pragma once

// The areas are the application's: every count, type, length and pointer
// in them is checked before a byte moves, and a failure leaves the status
// vector {1, dsql_error, 1, sqlerr, 4, -804, 1, code, 0} with code
// dsql_sqlda_err, dsql_sqlda_value_err or virmemexh; nothing is thrown.
// The message BLR and layout are those of message_blr.h.
//
// A dialect argument of 0 selects the older SQLDA, any other the XSQLDA.

#include <cstdint>

#include "qvapi.h"
#include "qvapi_sqlda.h"

namespace Kolvane {

// One half of a statement's descriptor conversion state: the message BLR
// and the message buffer made from an area.  The buffers come from
// vtd__alloc, zeroed, and are reused while large enough.
struct SqlDescriptorHalf {
    uint8_t* blr = nullptr;
    uint8_t* message = nullptr;
    uint16_t blr_length = 0;
    uint16_t blr_capacity = 0;
    uint16_t message_capacity = 0;
};

// The dispatcher keeps one per statement handle: clause 0 the output (the
// select list), clause 1 the input parameters.
struct SqlDescriptorState {
    SqlDescriptorHalf halves[2];
    int16_t dialect = 0;
};

// Frees the four buffers of the state and clears it.
void DSQL_free_descriptor_state(SqlDescriptorState* state);

// Describes the area's variables for the clause.  With message_length
// asked: writes the message BLR (version 4 below dialect 2, else 5) into
// the clause's half, sizes its message, and gives the BLR length, the
// message type (0) and the message length; for the input clause it then
// copies the area's values and indicators into the message.  Without
// message_length (output after a fetch): copies the half's message into
// the area's data and indicator pointers.  No area, or sqld 0: the outputs
// asked and the half's BLR length are 0.  -> 0, or dsql_error with the
// vector filled.
QEL_STATUS DSQL_move_sqlda(QEL_STATUS* status, SqlDescriptorState* state, uint16_t* blr_length, uint16_t* message_type,
                           uint16_t* message_length, int dialect, void* area, int clause);

// Fills the area from a describe reply (reply_length bytes: a select or
// bind item, a describe item with the count, and per variable the items
// 9, 11-14, 16-19 and 8, ended by 1).  sqld gets the count; when it
// exceeds sqln nothing else is filled and the call succeeds.  Names are cut
// to the 31 characters an entry holds (30 for SQLVAR).  A reply cut short
// (item 2): *last_index gets the highest index completed, so that the
// caller can ask again from there, and the call fails with dsql_sqlda_err;
// a complete reply leaves *last_index 0.  -> 0, or dsql_error.
QEL_STATUS DSQL_fill_sqlda_from_info(QEL_STATUS* status, int dialect, const uint8_t* reply, size_t reply_length,
                                     void* area, uint16_t* last_index);

}  // namespace Kolvane
