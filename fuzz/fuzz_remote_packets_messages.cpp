// fuzz_remote_packets_messages.cpp: the forms that carry data messages
// (request sends, SQL statements with their descriptions, fetch and SQL
// responses, transact, slices), decoded by a port that holds a request, a
// statement and transact formats, on a generic or a symmetric port.  Any
// bytes must give a packet or a refusal, never a read or write outside a
// message, and a decoded packet must encode and decode to the same value.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_remote_packets.h"
#include "remote/wire/data_messages.h"
#include "remote/wire/message_formats.h"
#include "remote/wire/remote_objects.h"

using namespace Kolvane;

namespace {

// Message 0 and 1 of every field type the layouts know.
const uint8_t kBlr[] = {5, 2, 4, 0, 9, 0, 7, 0, 8, 0,  27, 37, 10, 0, 40, 6, 0, 14, 3, 0,   35, 16,
                        0, 9, 0, 4, 1, 3, 0, 7, 0, 38, 3,  0,  5,  0, 41, 3, 0, 4,  0, 255, 76};
const uint8_t kSdl[] = {1, 6, 1, 7, 0, 255};  // an array of shorts
const CountedString kSdlString = {sizeof kSdl, 0, sizeof kSdl, const_cast<uint8_t*>(kSdl)};

constexpr uint16_t kStatementId = 2;

// Request 1 with slots from the BLR, statement 2 with both formats, and
// transact formats from the BLR.
void build_port(RemotePort* port) {
    RemoteMessage* messages = nullptr;
    if (PARSE_messages(kBlr, sizeof kBlr, &messages) != MessageParse::parsed || messages == nullptr) {
        __builtin_trap();
    }
    auto* request = new RemoteRequest(1);
    for (RemoteMessage* message = messages; message != nullptr; message = message->next) {
        MessageSlot& slot = request->slots[message->number];
        slot.format = message->parsed_format;
        message->parsed_format = nullptr;
        slot.ring = slot.next = REMOTE_make_ring(slot.format->message_length, message->number);
    }
    REMOTE_release_messages(messages);
    request->id = REMOTE_get_object_id(port, request);
    auto* statement = new RemoteStatement();
    statement->id = REMOTE_get_object_id(port, statement);
    XdrStream stream;
    xdrmem_create(&stream, nullptr, 0, XDR_DECODE);
    stream.owner = port;
    MSG_sql_blr(&stream, statement->id, kBlr, sizeof kBlr, SqlBlrDirection::input, SqlBlrKind::prepared);
    MSG_sql_blr(&stream, statement->id, kBlr, sizeof kBlr, SqlBlrDirection::output, SqlBlrKind::prepared);
    MSG_sql_blr(&stream, -1, kBlr, sizeof kBlr, SqlBlrDirection::output, SqlBlrKind::prepared);
    MSG_transact_blr(&stream, kBlr, sizeof kBlr);
}

void release_port(RemotePort* port) {
    for (RemoteObjectSlot& slot : port->objects) {
        if (slot.object == nullptr) {
            continue;
        }
        if (slot.object->block_type == RemoteBlockType::request) {
            REMOTE_release_request(static_cast<RemoteRequest*>(slot.object));
        } else if (slot.object->block_type == RemoteBlockType::statement) {
            REMOTE_release_statement(static_cast<RemoteStatement*>(slot.object));
        }
        slot.object = nullptr;
    }
    delete port;
}

void prepare(WirePacket* packet) {
    packet->fetch_response.statement = kStatementId;
    packet->slice_response.sdl = &kSdlString;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t kOperations[] = {
        WIRE_START_AND_SEND,
        WIRE_SEND,
        WIRE_START_SEND_AND_RECEIVE,
        WIRE_GET_SLICE,
        WIRE_PUT_SLICE,
        WIRE_SLICE,
        WIRE_EXECUTE,
        WIRE_FETCH,
        WIRE_FETCH_RESPONSE,
        WIRE_EXECUTE_IMMEDIATE2,
        WIRE_EXECUTE2,
        WIRE_INSERT,
        WIRE_SQL_RESPONSE,
        WIRE_TRANSACT,
        WIRE_TRANSACT_RESPONSE,
    };
    if (size < 2) {
        return 0;
    }
    // The second byte picks the port: its architecture and version.
    auto* port = new RemotePort();
    port->protocol_version = static_cast<uint16_t>(3 + data[1] % 8);
    if (data[1] & 0x80) {
        port->flags |= PORT_symmetric;
    }
    build_port(port);
    std::vector<uint8_t> input(data, data + size);
    input.erase(input.begin() + 1);
    fuzz::packet_round_trip(kOperations, sizeof kOperations / sizeof kOperations[0], input.data(), input.size(), port,
                            prepare);
    release_port(port);
    return 0;
}
