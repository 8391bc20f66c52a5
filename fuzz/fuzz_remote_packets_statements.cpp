// fuzz_remote_packets_statements.cpp: the SQL statement requests that carry
// no message description (allocate, prepare, execute immediate, free, set
// cursor, information), from any bytes a client sends.
#include "fuzz/fuzz_remote_packets.h"

using namespace Kolvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t kOperations[] = {WIRE_ALLOCATE_STATEMENT, WIRE_EXECUTE_IMMEDIATE, WIRE_FREE_STATEMENT,
                                          WIRE_PREPARE_STATEMENT,  WIRE_SET_CURSOR,        WIRE_INFO_SQL};
    fuzz::packet_round_trip(kOperations, sizeof kOperations / sizeof kOperations[0], data, size);
    return 0;
}
