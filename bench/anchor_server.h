// anchor_server.h: the packet server in a child process for a benchmark
// that measures through the remote client (apart from the benchmark's own
// source, since the server's headers and the engine's cannot meet in one
// file).
#pragma once

#include <cstdint>

namespace Kolvane::bench {

// Forks a child that runs `prepare` (the engine's start, the logins), then
// serves on a free loopback port until this process ends; installs the
// remote client here -> the port.  A failure ends the program.
uint16_t fork_packet_server(void (*prepare)());

}  // namespace Kolvane::bench
