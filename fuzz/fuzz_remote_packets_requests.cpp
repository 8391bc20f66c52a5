// fuzz_remote_packets_requests.cpp: the requests on databases, services,
// transactions, requests, blobs, events and information that carry no data
// message, from any bytes a client sends.
#include "fuzz/fuzz_remote_packets.h"

using namespace Kolvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t kOperations[] = {
        WIRE_ATTACH,
        WIRE_CREATE,
        WIRE_DETACH,
        WIRE_COMPILE,
        WIRE_START,
        WIRE_RECEIVE,
        WIRE_UNWIND,
        WIRE_RELEASE,
        WIRE_START_TRANSACTION,
        WIRE_COMMIT,
        WIRE_RECONNECT,
        WIRE_CREATE_BLOB,
        WIRE_OPEN_BLOB,
        WIRE_GET_SEGMENT,
        WIRE_PUT_SEGMENT,
        WIRE_INFO_DATABASE,
        WIRE_INFO_BLOB,
        WIRE_BATCH_SEGMENTS,
        WIRE_QUEUE_EVENTS,
        WIRE_CANCEL_EVENTS,
        WIRE_PREPARE2,
        WIRE_EVENT,
        WIRE_CONNECT_REQUEST,
        WIRE_AUX_CONNECT,
        WIRE_DDL,
        WIRE_OPEN_BLOB2,
        WIRE_CREATE_BLOB2,
        WIRE_SEEK_BLOB,
        WIRE_START_AND_RECEIVE,
        WIRE_SERVICE_ATTACH,
        WIRE_SERVICE_INFO,
        WIRE_SERVICE_START,
        WIRE_DROP_DATABASE,
        WIRE_ROLLBACK_RETAINING,
    };
    fuzz::packet_round_trip(kOperations, sizeof kOperations / sizeof kOperations[0], data, size);
    return 0;
}
