// message_formats: the layouts of a request's data messages read from the
// message declarations at the head of its BLR, and the rewrite of a BLR's
// message fields that older servers read.
#pragma once

// BLR read here: version (4 or 5), blr_begin, then any number of
//   blr_message number(u8) field-count(u16) field...
// where a field is a type byte and its operands (words little-endian):
//
//   type            descriptor    length            operands        align
//   blr_short 7     DT_SMALLINT   2                 scale           2
//   blr_long 8      DT_INTEGER    4                 scale           4
//   blr_quad 9      DT_QUAD       8                 scale           4
//   blr_float 10    DT_FLOAT      4                 -               4
//   blr_d_float 11  DT_DOUBLE     8                 -               8
//   blr_double 27   DT_DOUBLE     8                 -               8
//   blr_sql_date 12 DT_DATE       4                 -               4
//   blr_sql_time 13 DT_TIME       4                 -               4
//   blr_text 14     DT_CHAR       u16               length          1
//   blr_text2 15    DT_CHAR       u16               charset(u16) length 1
//   blr_int64 16    DT_BIGINT     8                 scale           8
//   blr_timestamp 35 DT_TIMESTAMP 8                 -               4
//   blr_varying 37  DT_VARCHAR    u16 + 2           length          2
//   blr_varying2 38 DT_VARCHAR    u16 + 2           charset length  2
//   blr_cstring 40  DT_CSTRING    u16               length          1
//   blr_cstring2 41 DT_CSTRING    u16               charset length  1
//
// The layouts are the engine's own (the same alignment, the same lengths),
// so a message laid out here is the one the compiled request expects.  The
// network length is a field's length rounded up to 4, for a VARCHAR 4 +
// ((length + 1) rounded down to 4).

#include <cstdint>
#include <vector>

#include "remote/wire/remote_objects.h"

namespace Kolvane {

// The largest message either layout may describe.
inline constexpr uint32_t kMessageMaxLength = 65535;

enum class MessageParse {
    parsed,       // *messages holds the messages found (none when the BLR has no blr_begin)
    not_message,  // not a message BLR: bad version, an unknown field type, a field or
                  // message past the BLR's end, a message over kMessageMaxLength bytes
};

// Reads the message declarations of blr (length bytes).  Parsed: *messages
// is a list through next (last message first, null when none), each a
// RemoteMessage of its message length and number whose parsed_format holds
// its layout; the caller takes the formats it keeps (nulling parsed_format)
// and frees the list with REMOTE_release_messages.  Refused: *messages is
// null and nothing is left allocated.  Never reads past length bytes.
MessageParse PARSE_messages(const uint8_t* blr, uint32_t length, RemoteMessage** messages);

// The BLR to send to a peer that reads blr_double and not blr_d_float: blr
// itself when no field is a blr_d_float, else *copy (filled here) with every
// such type byte rewritten; the caller's bytes never change.  A field type
// not in the table above is reported in the server log and leaves blr as it
// is.
const uint8_t* PARSE_prepare_messages(const uint8_t* blr, uint32_t length, std::vector<uint8_t>* copy);

}  // namespace Kolvane
