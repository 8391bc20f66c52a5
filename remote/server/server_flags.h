// server_flags.h: the server process's flags word, fixed at start-up and
// handed by value to the listeners, the window and the property sheet.
#pragma once

#include <cstdint>

namespace Kolvane {

using ServerFlags = uint16_t;

inline constexpr ServerFlags srvr_multi_client = 0x0002;   // always on
inline constexpr ServerFlags srvr_debug = 0x0004;
inline constexpr ServerFlags srvr_inet = 0x0008;           // TCP listener
inline constexpr ServerFlags srvr_wnet = 0x0010;           // named-pipe listener
inline constexpr ServerFlags srvr_ipc = 0x0040;            // local IPC server; window class "KO_Server"
inline constexpr ServerFlags srvr_application = 0x0080;    // not a service
inline constexpr ServerFlags srvr_high_priority = 0x0100;
inline constexpr ServerFlags srvr_xnet = 0x0400;           // the shared-memory transport's area
inline constexpr ServerFlags srvr_no_icon = 0x1000;        // no tray icon

}  // namespace Kolvane
