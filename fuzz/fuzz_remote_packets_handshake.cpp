// fuzz_remote_packets_handshake.cpp: the packets of a connection's first
// exchange (connect with its offers, accept, reject) and the bare ones,
// from any bytes a peer sends.
#include "fuzz/fuzz_remote_packets.h"

using namespace Kolvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t kOperations[] = {WIRE_CONNECT, WIRE_ACCEPT, WIRE_REJECT, WIRE_DISCONNECT, WIRE_DUMMY};
    fuzz::packet_round_trip(kOperations, sizeof kOperations / sizeof kOperations[0], data, size);
    return 0;
}
