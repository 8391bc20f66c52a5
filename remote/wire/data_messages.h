// data_messages: request messages, SQL statement messages, array slices and
// the messages of a one-call transact, written and read by their formats.
// The packet codec calls these where a packet carries such data; each finds
// the format and the buffer in the objects of the stream's port.
#pragma once

// Wire form of one field on a generic port, by the descriptor's type:
//
//   DT_CHAR                  opaque of the field's length
//   DT_CSTRING               short n, opaque of n; n < field length
//   DT_VARCHAR               short n (the prefix), opaque of n; n <= field length - 2
//   DT_SMALLINT              short
//   DT_INTEGER, DATE, TIME   long
//   DT_QUAD, BLOB, ARRAY     two longs, the first word in memory first
//   DT_FLOAT / DT_DOUBLE     float / double
//   DT_TIMESTAMP             two longs: date, then time
//   DT_BIGINT                hyper
//
// On a symmetric port a message travels as its raw bytes (one opaque of the
// message length).  Whichever way it came, a decoded message has every
// VARCHAR prefix within its field and a NUL inside every CSTRING field
// before anything reads it; a message that breaks either fails the packet.
// Every routine answers false and leaves the message's other fields as they
// were read so far; it never writes outside the message, the slot or the
// slice it fills.  In XDR_FREE every routine succeeds (a slice releases
// storage it owns).

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "remote/wire/remote_objects.h"
#include "remote/wire/xdr.h"

namespace Kolvane {

// One field at message + descriptor offset; the field must lie inside the
// message_length bytes at message.
bool xdr_datum(XdrStream* stream, const ValueDescriptor& descriptor, uint8_t* message, uint32_t message_length);

// Whether a message laid out by format holds VARCHAR prefixes within their
// fields and a NUL inside each CSTRING field.
bool MSG_message_is_sound(const MessageFormat& format, const uint8_t* message);

// A whole message by its format (raw on a symmetric port).  The message's
// buffer must hold the format's length; decode sets its address.
bool xdr_request(XdrStream* stream, RemoteMessage* message, const MessageFormat* format);

// The next message of slot `number` of request `request_id` (an object of
// the port's table that is a request) at level `incarnation` (0: the
// request itself).  Fails for an id that names no request, a number beyond
// the request's highest, a slot without format or message, and a level
// above the port's max_request_level (before anything is cloned).
bool xdr_message(XdrStream* stream, uint16_t request_id, uint16_t number, uint16_t incarnation);

enum class SqlBlrDirection { input = 0, output = 1 };
enum class SqlBlrKind { immediate = 0, prepared = 1 };

// What an SQL statement's input or output BLR does to the statement's
// formats, once the packet codec has written or read the BLR's bytes: on
// decode a non-empty BLR replaces the format (an immediate statement's is
// dropped even by an empty one); then the current format is the one of that
// direction, and the statement gets a buffer at least that long.  Statement
// ids below 0 name the port statement, made when the port has none.  Fails
// for an id that names no statement; a BLR whose messages do not parse
// leaves no format for that direction.
bool MSG_sql_blr(XdrStream* stream, int32_t statement_id, const uint8_t* blr, uint32_t blr_length,
                 SqlBlrDirection direction, SqlBlrKind kind);

// The statement's next buffer message by its current format.
bool xdr_sql_message(XdrStream* stream, int32_t statement_id);

// The bytes of an array slice.  address == null with capacity 0: decode makes
// storage (owned) and grows it as the runs arrive; a buffer the caller
// points at (owned false) is filled up to its capacity, and a longer slice
// fails.  Encode sends `length` bytes from address, refusing a length above
// a capacity that is set.  Free releases owned storage.
struct SliceData {
    uint8_t* address = nullptr;
    uint32_t length = 0;    // bytes of the slice
    uint32_t capacity = 0;  // bytes at address
    bool owned = false;     // address came from new[] here
};

// The longest run of raw slice bytes on a symmetric port.
inline constexpr uint32_t kSliceRunLength = 32768;

// Slice length (long), then the elements the SDL's element type gives (raw
// runs of at most kSliceRunLength bytes on a symmetric port).  Decode refuses
// a negative length, one above the stream's allocation ceiling, one above
// what the SDL's subscripts reach with the given parameters (when they are
// known), and an SDL whose element length is 0 or that does not parse.
bool xdr_slice(XdrStream* stream, SliceData* slice, const uint8_t* sdl, uint32_t sdl_length,
               const int32_t* parameters = nullptr, uint32_t parameter_count = 0);
// Releases what a decode of the slice allocated.
void MSG_release_slice(SliceData* slice);

// Bytes of the elements an SDL's subscripts reach with the given
// parameters (a run of longs, as a slice request carries them): the most
// a slice it describes can hold.  0 when the SDL does not parse or its
// ranges are not known.
uint64_t MSG_slice_reach(const uint8_t* sdl, uint32_t sdl_length, const uint8_t* parameters,
                         uint32_t parameters_length);

// The port's transact formats (made on first use) replaced by message 0
// (input) and message 1 (output) of a one-call transact's BLR, each message
// with its format held by the procedure, neither linked nor pointing at
// its buffer yet; other numbers, and a number declared again, are freed.
// A BLR that is none (or null) leaves both empty.  -> the procedure.
RemoteProcedure* MSG_take_transact_messages(RemotePort* port, const uint8_t* blr, uint32_t blr_length);

// The formats of a one-call transact, once the codec has read its BLR: the
// port's transact formats are replaced by message 0 (input) and message 1
// (output) of the BLR, each message's data in its buffer.  Encode and free:
// success.  A BLR that is not a message BLR leaves no formats and succeeds.
bool MSG_transact_blr(XdrStream* stream, const uint8_t* blr, uint32_t blr_length);

// The transact's output message (which == 1) or input message (otherwise);
// fails when there is none.
bool xdr_trrq_message(XdrStream* stream, int which);

}  // namespace Kolvane
