// wire_packet.h: the packet record: one operation code and the field records
// of every packet form.  The codec (packet_codec.h) writes and reads the
// fields in the order each record lists them; that order is the wire format.
//
//   offset  units         field
//   0       1             operation (wire_operations.def)
//   4       by the form   the fields of the operation's record, in order:
//
//   field            units
//   short, u_short   1 (sign- or zero-extended; the low 16 bits are kept)
//   enum, long       1
//   quad             2, the high word first
//   cstring          1 (length n), then n bytes and 0-3 zero bytes to 4
//   longs            1 (byte length n, a multiple of 4), then n / 4
//   status vector    {kind, value} pairs ended by a 0 unit; the value of a
//                    kind 2 or 5 is a counted text, of any other kind 1 unit
//   message, slice   by its layout (data_messages.h)
//
// Invariants: a packet is a whole number of units; nothing of one form is on
// the wire for another; every decoded string and text is owned by the packet
// or lies inside a caller's buffer of known capacity.
#pragma once

#include <cstdint>

#include "qvapi.h"
#include "remote/wire/counted_string.h"
#include "remote/wire/data_messages.h"
#include "remote/wire/wire_operations.h"

namespace Kolvane {

// Most offers a connect request may carry, most texts a decoded status
// vector keeps, and the words of a status vector (its terminator included).
inline constexpr int kWireMaxOffers = 10;
inline constexpr int kWireStatusTexts = 10;
inline constexpr int kWireStatusWords = QEL_STATUS_LENGTH;

// Architectures of an offer: every message field by field in XDR, or the
// raw bytes of this platform's messages.
inline constexpr int32_t kArchitectureGeneric = 1;
inline constexpr int32_t kArchitectureSymmetric = 29;

// Every id below is a 16-bit object id of the port's object table (0: no
// object).  Fields are listed in wire order.

// One protocol the client can speak.
struct ProtocolOffer {
    int16_t version = 0;
    int32_t architecture = 0;  // kArchitectureGeneric or kArchitectureSymmetric
    uint16_t minimum_type = 0;
    uint16_t maximum_type = 0;
    int16_t weight = 0;
};

// WIRE_CONNECT.  `count` offers follow the user identification on the wire;
// a count above kWireMaxOffers (or below 0) fails the packet.
struct ConnectRequest {
    int32_t operation = 0;  // what the client will do first (WIRE_ATTACH)
    int16_t version = 0;
    int32_t architecture = 0;
    CountedString file;
    int16_t count = 0;
    CountedString user_id;  // items {tag, length, bytes}
    ProtocolOffer offers[kWireMaxOffers] = {};
};

// WIRE_ACCEPT.
struct AcceptReply {
    int16_t version = 0;
    int32_t architecture = 0;
    uint16_t type = 0;
};

// WIRE_RESPONSE, WIRE_RESPONSE_PIGGYBACK.  The status vector travels as a
// run of longs ended by 0; kind 2 and kind 5 words carry a text.  Encode
// reads the texts the words point at; decode keeps each text in the next
// slot of `texts` (owned by the packet) and points the word at it.
struct Response {
    int16_t object = 0;
    QEL_QUAD blob_id = {};
    CountedString data;
    QEL_STATUS status[kWireStatusWords] = {};
    char* texts[kWireStatusTexts] = {};
};

// WIRE_ATTACH, WIRE_CREATE, WIRE_SERVICE_ATTACH.
struct AttachRequest {
    int16_t database = 0;  // unused by the server
    CountedString file;
    CountedString dpb;
};

// The operations that name one object.
struct ObjectRequest {
    int16_t object = 0;
};

// WIRE_COMPILE.
struct CompileRequest {
    int16_t database = 0;
    CountedString blr;
};

// WIRE_START, WIRE_RECEIVE, WIRE_START_AND_RECEIVE, and (with the message of
// `message_number` of that request incarnation following the five fields)
// WIRE_START_AND_SEND, WIRE_SEND, WIRE_START_SEND_AND_RECEIVE.
struct DataRequest {
    int16_t request = 0;
    int16_t incarnation = 0;
    int16_t transaction = 0;
    int16_t message_number = 0;
    int16_t messages = 0;
};

// WIRE_START_TRANSACTION (the transaction parameter block), WIRE_RECONNECT
// (the transaction number's bytes).
struct TransactionRequest {
    int16_t database = 0;
    CountedString tpb;
};

// WIRE_CREATE_BLOB, WIRE_OPEN_BLOB; WIRE_OPEN_BLOB2 and WIRE_CREATE_BLOB2
// send the blob parameter block first.
struct BlobRequest {
    CountedString bpb;  // the two "2" forms only
    int16_t transaction = 0;
    QEL_QUAD id = {};
};

// WIRE_GET_SEGMENT (length: the buffer the client wants), WIRE_PUT_SEGMENT
// (the segment), WIRE_BATCH_SEGMENTS (a run of {16-bit little-endian length,
// bytes}).
struct SegmentRequest {
    int16_t blob = 0;
    int16_t length = 0;
    CountedString segment;
};

// The information calls, WIRE_SERVICE_INFO (with `receive_items`) and
// WIRE_SERVICE_START (object, incarnation and `items` only).
struct InfoRequest {
    int16_t object = 0;
    int16_t incarnation = 0;
    CountedString items;
    CountedString receive_items;  // WIRE_SERVICE_INFO only
    int16_t buffer_length = 0;    // not in WIRE_SERVICE_START
};

// WIRE_QUEUE_EVENTS, WIRE_EVENT; WIRE_CANCEL_EVENTS carries the database
// and the event id only.
struct EventRequest {
    int16_t database = 0;
    CountedString items;
    int32_t routine = 0;   // the client's value, returned as it came
    int32_t argument = 0;  // the client's value, returned as it came
    int32_t event_id = 0;
};

// WIRE_PREPARE2.
struct Prepare2Request {
    int16_t transaction = 0;
    CountedString description;
};

// WIRE_CONNECT_REQUEST, WIRE_AUX_CONNECT.
struct AuxRequest {
    int16_t type = 0;
    int16_t object = 0;
    int32_t partner = 0;
};

// WIRE_DDL.
struct DdlRequest {
    int16_t database = 0;
    int16_t transaction = 0;
    CountedString dyn;
};

// WIRE_GET_SLICE, WIRE_PUT_SLICE.  `parameters` is a run of longs (its
// length in bytes, a multiple of 4) that fills the SDL's variables;
// `slice` the elements the SDL selects, laid out by its element type.
struct SliceRequest {
    int16_t transaction = 0;
    QEL_QUAD id = {};
    int32_t length = 0;
    CountedString sdl;
    CountedString parameters;
    SliceData slice;
};

// WIRE_SLICE.  The elements are laid out by the SDL (and its parameters) of
// the request being answered: the caller points `sdl` and `parameters` at
// them (not owned) before the packet is encoded or decoded.
struct SliceResponse {
    int32_t length = 0;
    SliceData slice;
    const CountedString* sdl = nullptr;
    const CountedString* parameters = nullptr;
};

// WIRE_SEEK_BLOB.
struct SeekRequest {
    int16_t blob = 0;
    int16_t mode = 0;
    int32_t offset = 0;
};

// WIRE_EXECUTE; WIRE_EXECUTE2 adds the output description and number.  The
// input message follows when `messages` is not 0.
struct SqlDataRequest {
    int16_t statement = 0;
    int16_t transaction = 0;
    CountedString in_blr;
    int16_t in_message_number = 0;
    int16_t messages = 0;
    CountedString out_blr;           // WIRE_EXECUTE2 only
    int16_t out_message_number = 0;  // WIRE_EXECUTE2 only
};

// WIRE_EXECUTE_IMMEDIATE, WIRE_PREPARE_STATEMENT, and the tail of
// WIRE_EXECUTE_IMMEDIATE2.
struct SqlStatementRequest {
    int16_t transaction = 0;
    int16_t statement = 0;
    int16_t dialect = 0;
    CountedString text;
    CountedString items;
    int16_t buffer_length = 0;
};

// WIRE_EXECUTE_IMMEDIATE2: the input and output descriptions of the port
// statement, then a statement request.
struct SqlImmediate2Request {
    CountedString in_blr;
    int16_t in_message_number = 0;
    int16_t messages = 0;
    CountedString out_blr;
    int16_t out_message_number = 0;
    SqlStatementRequest statement;
};

// WIRE_FETCH (messages: the rows wanted) and WIRE_INSERT (the message
// follows when `messages` is not 0).
struct FetchRequest {
    int16_t statement = 0;
    CountedString blr;
    int16_t message_number = 0;
    int16_t messages = 0;
};

// WIRE_FETCH_RESPONSE.  Above version 7 the row follows when `messages` is
// not 0; at 7 and below when `status` is 0.
// `statement` is not on the wire: it names the statement whose output
// message the row is, and the caller sets it before an encode or decode.
struct FetchResponse {
    int32_t status = 0;  // 0 a row (or more may follow), 100 end of cursor
    int16_t messages = 0;
    int16_t statement = 0;
};

// WIRE_FREE_STATEMENT.
struct FreeStatementRequest {
    int16_t statement = 0;
    int16_t option = 0;
};

// WIRE_SET_CURSOR.
struct SetCursorRequest {
    int16_t statement = 0;
    CountedString name;
    int16_t type = 0;
};

// WIRE_SQL_RESPONSE, WIRE_TRANSACT_RESPONSE: the output message follows
// when `messages` is not 0.
struct MessageResponse {
    int16_t messages = 0;
};

// WIRE_TRANSACT.  The BLR travels twice; decode refuses the packet unless
// both copies are byte-equal, and `blr` is the copy the message formats
// were parsed from.
struct TransactRequest {
    int16_t database = 0;
    int16_t transaction = 0;
    CountedString blr;
    CountedString blr_again;
    int16_t messages = 0;
};

// A packet.  Only the record that the operation's form names is on the
// wire, but each record keeps its own storage: a packet reused for another
// operation never reads one record's strings as another's, and freeing the
// packet releases the strings of every record.  A packet starts cleared;
// strings a decode allocated stay owned by the packet until
// WIRE_free_packet (or a free run of the codec) releases them.
struct WirePacket {
    WirePacket() = default;
    WirePacket(const WirePacket&) = delete;  // owned strings have one owner
    WirePacket& operator=(const WirePacket&) = delete;

    int32_t operation = WIRE_NONE;
    ConnectRequest connect;
    AcceptReply accept;
    Response response;
    AttachRequest attach;
    ObjectRequest object;
    CompileRequest compile;
    DataRequest data;
    TransactionRequest transaction;
    BlobRequest blob;
    SegmentRequest segment;
    InfoRequest info;
    EventRequest event;
    Prepare2Request prepare2;
    AuxRequest aux;
    DdlRequest ddl;
    SliceRequest slice;
    SliceResponse slice_response;
    SeekRequest seek;
    SqlDataRequest sql_data;
    SqlStatementRequest sql_statement;
    SqlImmediate2Request sql_immediate2;
    FetchRequest fetch;
    FetchRequest insert;
    FetchResponse fetch_response;
    FreeStatementRequest free_statement;
    SetCursorRequest set_cursor;
    MessageResponse sql_response;
    TransactRequest transact;
    MessageResponse transact_response;
};

// Same operation and the same values in every field of its form that the
// wire carries (strings by their bytes, status texts by their text).  Data
// messages live in the port's objects, not in the packet, and are not
// compared.
bool WIRE_packets_equal(const WirePacket& left, const WirePacket& right);

}  // namespace Kolvane
