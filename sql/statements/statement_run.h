// statement_run.h: running a prepared statement through the public API
// (transaction statements, SET TRANSACTION, blob statements, EXECUTE
// PROCEDURE, and requests with their messages), the singleton check, and
// the segment calls of fetch and insert on a blob statement.
#pragma once

// The client's messages are checked against the statement's before a value
// moves (message_blr.h).  A failed API call leaves its own status in the
// context's vector and is rethrown unchanged.

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

struct SqlStatement;

// The client's halves of an execute.
struct SqlClientMessages {
    uint16_t in_blr_length = 0;
    const uint8_t* in_blr = nullptr;
    uint16_t in_length = 0;
    const uint8_t* in_message = nullptr;
    uint16_t out_blr_length = 0;
    const uint8_t* out_blr = nullptr;
    uint16_t out_length = 0;
    uint8_t* out_message = nullptr;
};

// Runs the statement in the transaction the variable holds (its value is
// copied into the statement first).  COMMIT and ROLLBACK clear the
// variable once they succeed; SET TRANSACTION stores the new transaction
// in it.  With singleton set, a second row leaves {1, sing_select_err, 0}
// and no row {1, stream_eof, 0}, and that code is the answer.  A
// positioned UPDATE or DELETE that changed no row: -913 deadlock,
// update_conflict.  -> 0 or that code.
QEL_STATUS run_statement(SqlStatement* statement, qel_tr_handle* transaction, const SqlClientMessages& messages,
                         bool singleton);

// The next segment of a GET SEGMENT statement's open blob into the
// client's message: the bytes at the segment's place, their count in its
// null indicator's.  -> 0, 101 (the segment did not fit: the rest comes
// next), 100 (the blob's end).
QEL_STATUS fetch_segment(SqlStatement* statement, uint16_t blr_length, const uint8_t* blr, uint16_t message_length,
                         uint8_t* message);

// Writes the segment of a PUT SEGMENT statement's open blob from the
// client's message.
void insert_segment(SqlStatement* statement, uint16_t blr_length, const uint8_t* blr, uint16_t message_length,
                    const uint8_t* message);

}  // namespace Kolvane
