// message_blr.h: the layout of a message the client describes in BLR, the
// check of the client's message BLR against a statement's message, and the
// moves of values between the client's message and the statement's.
#pragma once

// A message BLR, as a client sends it with execute, fetch and insert:
//   version (4 or 5), begin (2), message (4), message number, u16 count n,
//   n/2 variables, each a value type and then short (7) with scale 0 for
//   its null indicator, and end (255).
// Value types: text (14) u16 length; text2 (15) u16 sub-type u16 length;
// varying (37) u16 length; varying2 (38) u16 sub-type u16 length; short
// (7), long (8), quad (9), int64 (16) each with a scale byte; float (10),
// double (27), d_float (11, taken as DOUBLE), sql_date (12), sql_time
// (13), timestamp (35).
//
// Layout, in the order of the variables: a value starts at the running
// offset rounded up to its type's alignment; its SMALLINT null indicator
// follows at the next even offset; the next value starts after the
// indicator.  The message's length is the offset after the last indicator.
// A message built from a descriptor area and a client's BLR are laid out by
// the same rule, so the two always agree.
//
// The client's BLR and message are outside input: every byte read, every
// length and every offset is checked against the lengths given before a
// value moves; any deviation is sqlerr -804 dsql_sqlda_err.

#include <cstddef>
#include <cstdint>

#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

struct SqlMessage;
struct SqlStatement;

// Where one variable lies in a message.
struct SqlMessagePlace {
    size_t value;      // offset of the value
    size_t indicator;  // offset of its SMALLINT null indicator
    size_t end;        // offset after the indicator: where the next value may start
};

// Places a value of the data type and length (bytes; VARCHAR with its
// count) at or after offset.  The sums are made at full width: the caller
// compares the end with what its message holds.
SqlMessagePlace SQL_place_variable(size_t offset, int dtype, size_t length);

// Checks the client's message BLR (blr_length bytes) against the message's
// parameters and the client's message length, and gives each parameter with
// an SQLDA index its client descriptor (address = the offset of the value in
// the client's message) and its null indicator a SMALLINT client descriptor
// at the indicator's offset.  A variable with no parameter of its index is
// laid out and checked but moves nothing.  -> the number of variables
// described.  BLR length 0: the descriptors of the last call stay, -> the
// number of parameters with an SQLDA index.  Any deviation: sqlerr -804
// dsql_sqlda_err, posted and thrown in the current SqlContext.
int check_message_blr(uint16_t blr_length, const uint8_t* blr, uint16_t message_length, SqlMessage* message);

// Moves the values of the message's described parameters between the
// client's message (client_length bytes) and the statement's message.  With
// a statement: input, client to statement (a negative client indicator
// moves no value), then a positioned statement's db-key and record-version
// parameters get its cursor's current values.  Without: output, statement
// to client (a null value moves only its indicator).  Every parameter is
// checked before the first value moves: its client value and indicator
// must lie within the client's message and have a data type (sqlerr -804
// dsql_sqlda_err).  A conversion failure is {dsql_error, sqlerr -303, the
// conversion's own error}; values moved before it stay moved.
void move_message_values(SqlStatement* statement, SqlMessage* message, uint16_t blr_length, const uint8_t* blr,
                         uint16_t client_length, uint8_t* client_message);

}  // namespace Kolvane
