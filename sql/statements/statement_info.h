// statement_info.h: the answer of the statement information call (and of
// the items a prepare passes): statement type, select-list and parameter
// descriptions, record counts and PLAN text.
#pragma once

// Reply layout (items in include/qvapi_sqlda.h): clusters {u8 item, u16
// little-endian length, value} in the order asked, ended by item 1;
// numbers are 4 bytes little-endian.  A cluster is written only when more
// than its length plus 3 bytes remain, so that the end item always finds
// its byte; one that does not fit is replaced by the byte 2 (truncated),
// which ends the reply.  An item the call does not know gets the cluster
// {3, length 5, the item, infunk} and the request goes on.
//
// Items 4 and 5 choose the receive (select list) or send (parameters)
// message for the items 6 and 7 that follow; 7 is followed by its describe
// list (items 8 to 19, up to the next 1 or 8), answered per described
// variable and closed by the byte 8.  Item 20 (a length byte and a number)
// skips the variables whose SQLDA index is below the number.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qvapi.h"

namespace Kolvane {

struct SqlMessage;
struct SqlStatement;

// Writes the reply for the items into reply (reply_length bytes).  A
// variable of a data type with no SQL type code: sqlerr -804
// dsql_datatype_err, posted and thrown in the current SqlContext.  A reply
// too small ends with the truncation byte; the call still succeeds.
void statement_info(SqlStatement* statement, uint16_t item_length, const uint8_t* items, uint16_t reply_length,
                    uint8_t* reply);

// One cluster at position -> the position after it, or null after the
// truncation byte was written in its place (nothing when position is null
// or at end).
uint8_t* sql_info_put_item(uint8_t item, size_t length, const uint8_t* value, uint8_t* position, uint8_t* end);

// The describe list's clusters for every parameter of the message with an
// SQLDA index of at least start (and not 0), each followed by the byte 8
// -> the position after them, or null after the truncation byte.
uint8_t* describe_variables(const SqlMessage* message, const uint8_t* list, const uint8_t* list_end, uint8_t* position,
                            uint8_t* end, uint32_t start);

// Asks the engine for the statement's request's update, delete, select and
// insert counts; the statement's four counters are set from the reply.
// -> the reply's length up to its end item, written into buffer
// (buffer_length bytes), or 0 when there is no request or the call failed.
size_t record_counts_info(SqlStatement* statement, size_t buffer_length, uint8_t* buffer);

// What plan_text_info found.
enum class SqlPlanText { none, written, too_long };

// The PLAN text of the statement's request (at most 2048 characters) from
// the engine's access-path information.  none: no request, a failed call,
// or a reply that is no access path; too_long: the text passes 2048
// characters (the information item then answers the truncation byte).
SqlPlanText plan_text_info(SqlStatement* statement, std::string* text);

// The request information call the counts and the PLAN text use (made
// outside the scheduler).  A test installs its own to answer with bytes of
// its choosing; null puts back the public API's qel_request_info.  -> the
// call replaced.
using SqlRequestInfoCall = QEL_LONG (*)(QEL_STATUS* status, qel_req_handle* request, uint16_t level,
                                        uint16_t item_length, const char* items, uint16_t buffer_length, char* buffer);
SqlRequestInfoCall SQL_install_request_info(SqlRequestInfoCall call);

// Longest PLAN text the information item answers.
inline constexpr size_t kSqlPlanTextLimit = 2048;

}  // namespace Kolvane
