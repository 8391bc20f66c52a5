// fuzz_remote_packets_responses.cpp: responses with their data and status
// vectors (texts in slots, at most 20 words), from any bytes a server sends.
#include "fuzz/fuzz_remote_packets.h"

using namespace Kolvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t kOperations[] = {WIRE_RESPONSE, WIRE_RESPONSE_PIGGYBACK};
    fuzz::packet_round_trip(kOperations, sizeof kOperations / sizeof kOperations[0], data, size);
    return 0;
}
