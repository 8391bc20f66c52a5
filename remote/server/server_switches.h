// server_switches: the server process's flags word and the start-up state
// its command line sets, and the process priority they give.
#pragma once

// Switches: the line is scanned for "-"; the letters after it up to the
// next blank form one group ("-an" is "-a -n"), case-blind.  Letters not in
// the table (s among them, which the installer writes) and other characters
// are ignored, as is text not introduced by "-".
//   a  application mode          b  high priority      d  application, debug
//   i  TCP (always on)           l  local IPC (always)  n  no tray icon
//   r  clears high priority      w  named pipes        x  shared memory
//   k pid  the process to stop (blanks skipped, the next word read as a
//          decimal number; not a number gives 0, which is no target)
//   p name the TCP listen name "/" name and the pipe listen name "\\.@" name
//          (blanks skipped; the name may follow the letter directly)
//   z  prints "Kolvane remote server version <version>" and ends the process
//      with exit code 0 at once; switches after it are never read

#include <cstdint>
#include <string>

namespace Kolvane {

// The flags word: written during start-up only, read by every thread after.
using ServerFlags = uint16_t;
inline constexpr ServerFlags srvr_multi_client = 0x0002;
inline constexpr ServerFlags srvr_debug = 0x0004;
inline constexpr ServerFlags srvr_inet = 0x0008;
inline constexpr ServerFlags srvr_wnet = 0x0010;
inline constexpr ServerFlags srvr_ipc = 0x0040;
inline constexpr ServerFlags srvr_application = 0x0080;
inline constexpr ServerFlags srvr_high_priority = 0x0100;
inline constexpr ServerFlags srvr_xnet = 0x0400;
inline constexpr ServerFlags srvr_no_icon = 0x1000;

// The process signal a server without its window waits for (a process
// signal event of this number and the server's process id).
inline constexpr int SERVER_STOP_SIGNAL = 666;

// The longest word read after k and the longest name after p; longer ones
// are cut.
inline constexpr size_t kStopTargetMax = 31;
inline constexpr size_t kListenNameMax = 126;

struct StartupState {
    ServerFlags flags = srvr_multi_client;
    std::string inet_listen_name;  // "" or "/" and the name of switch p
    std::string wnet_listen_name;  // "" or "\\.@" and the name of switch p
    uint32_t stop_target = 0;      // the process switch k names; 0: none
    bool print_version = false;    // switch z was read (scanning stopped there)
};

// Applies the switches of the command line (the arguments after the
// program's name joined by blanks) to state.  Never ends the process: a z
// sets print_version and stops the scan, and the caller prints and exits.
void SRVR_parse_switches(const std::string& command_line, StartupState* state);

// The command line of argv[1..argc-1], joined by blanks.
std::string SRVR_command_line(int argc, char** argv);

// Every transport is turned on: TCP, named pipes, local IPC and the
// shared-memory area, whatever the switches said.
void SRVR_enable_transports(StartupState* state);

enum class PriorityClass : uint8_t { unchanged, high, idle };

// The process priority class: high when the flags ask it or the configured
// ProcessPriorityLevel is above 0, idle when that is below 0, else left.
PriorityClass SRVR_priority_class(ServerFlags flags, int32_t priority_level);

// The version line switch z prints, with its line end.
std::string SRVR_version_line();

}  // namespace Kolvane
