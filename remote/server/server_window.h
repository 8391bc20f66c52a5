// server_window.h: the server's hidden window: its start (the local IPC
// and shared-memory servers it opens), its commands from the tray, the
// system menu and the guardian, the questions before a shutdown that would
// cut attachments, and the shutdown on a session's end or a drive's removal.
#pragma once

// The window runs on one thread (the main thread of an application, a
// window thread of a service) and everything here is touched only there,
// but for window_post_destroy, which any thread may call.
//
// Commands come as kMsgCommand (wparam the command) through the window's
// socket; the platform layer takes them only from this server's own user or
// root.  The guardian finds the window by class "KO_Server" and title
// "Kolvane Server".

#include <cstdint>
#include <string>

#include "platform/window.h"
#include "remote/server/property_sheet.h"
#include "remote/server/server_switches.h"

namespace Kolvane {

// The window's own messages and commands.
inline constexpr uint32_t WM_IPC_CONNECT = plat::win::kMsgUser + 1;
inline constexpr uint32_t WM_TRAY_NOTIFY = plat::win::kMsgUser + 2;
// Posted to end the window from outside its procedure (the services
// manager's offline request, a drive's removal): the window is destroyed.
inline constexpr uint32_t WM_SERVER_DESTROY = plat::win::kMsgUser + 3;
inline constexpr int SRVR_CMD_SHUTDOWN = 5;
inline constexpr int SRVR_CMD_SHOW = 6;
inline constexpr int SRVR_CMD_MENU = 9;
inline constexpr int SRVR_CMD_PROPERTIES = 10;
inline constexpr int SRVR_CMD_GUARDIAN_HELLO = 14;
inline constexpr int SRVR_CMD_SERVER_PID = 15;

// Tray mouse events in a WM_TRAY_NOTIFY's lparam, and system commands.
inline constexpr int64_t kTrayRightButtonUp = 0x0205;
inline constexpr int64_t kTrayLeftDoubleClick = 0x0203;
inline constexpr uint64_t kSysCommandRestore = 0xF120;

// Device events of kMsgDeviceChange (wparam); lparam carries the device
// by value (device_lparam), never a pointer.
inline constexpr uint64_t kDeviceQueryRemove = 0x8001;
inline constexpr uint64_t kDeviceRemovePending = 0x8003;
inline constexpr uint32_t kDeviceTypeVolume = 2;
// The device type in the high word, the unit mask (bit 0 = drive A) low.
inline int64_t device_lparam(uint32_t device_type, uint32_t unit_mask) {
    return static_cast<int64_t>((static_cast<uint64_t>(device_type) << 32) | unit_mask);
}

extern const char* const kServerWindowClass;    // "KO_Server"
extern const char* const kDisabledWindowClass;  // "KO_Disabled"
extern const char* const kServerWindowTitle;    // "Kolvane Server"

// What the window asks of the rest of the server.  A null entry does
// nothing (counts 0, opens successfully).
struct ServerWindowCalls {
    // The attachments and databases of this process, counts only.
    AttachmentCounter count_attachments = nullptr;
    // The drives of the files in use (bit 0 = A).
    uint32_t (*drive_mask)() = nullptr;
    // Shuts every attachment of every database down (entering the engine
    // scheduler itself).
    void (*purge_all_attachments)() = nullptr;
    // Sets the process's priority class back to normal.
    void (*set_normal_priority)() = nullptr;
    // Registers the routine by which the services manager takes the server
    // off line.
    void (*set_shutdown_callback)(void (*routine)(void* argument), void* argument) = nullptr;
    // Opens the local servers (the local IPC server and the shared-memory
    // area) -> false, after telling the user why (another server runs, or
    // a resource is in use), when they cannot be had.  Null when the
    // caller opened them before the window.
    bool (*open_local_servers)(ServerFlags flags) = nullptr;
    // Answers a local client's connect request (its process id).
    int64_t (*ipc_connect_client)(int64_t process_id) = nullptr;
    // The property sheet's services calls.
    SettingsService services;
    std::string version_text;
    std::string program_folder;  // ending with "/"
};

// What window_main answers when the window could not start: the exit code
// of a start-up failure that a restart would not mend.
inline constexpr int kWindowStartFailed = 2;

// Makes the window and runs its message loop until it is destroyed -> the
// loop's code (0), or kWindowStartFailed when the local servers or the
// window cannot be had (after the message: a box in application mode, the
// server log always).
int window_main(ServerFlags flags, const ServerWindowCalls& calls);

// The calls this server's window makes: the engine's census and purge
// through the dispatcher, the priority, the services calls, the version
// text and the program's folder.
ServerWindowCalls SRVR_window_calls();

// Posts the window's destroy: the services manager's offline request ends
// the message loop (after it has shut every attachment down).  argument is
// the window's handle.
void window_post_destroy(void* argument);

// True when the server may go down: no attachment, or the user's OK to
// "<n> connections active; Are you sure you want to exit?".
bool confirm_exit(plat::win::Window window);

// One capital letter per set bit, bit 0 = "A", ascending.
std::string drive_letters_of_mask(uint32_t mask);

}  // namespace Kolvane
