// ipc_server.h: the local IPC server: the window hand-shake that gives a
// client process a slot in a named mapped area, the slots' layout and their
// two semaphores, the transfer of requests and answers in chunks, the
// per-client thread and the end of a connection.
#pragma once

#include <cstdint>
#include <string>

#include "remote/server/ipc_transfer.h"

namespace Kolvane {

// Defaults of the geometry and of the connection's time-outs.
inline constexpr int kIpcDefaultSlotsPerArea = 10;
inline constexpr int kIpcDefaultSlotKb = 8;
inline constexpr int kIpcMaxSlotsPerArea = 64;
inline constexpr int kIpcMaxSlotKb = 16;
inline constexpr int kIpcConnectionBias = 3333;

// What the server is started with.  A geometry value outside its range
// keeps the default.
struct IpcSettings {
    int slots_per_area = 0;
    int slot_kb = 0;                // IpcMapSize: 1..16 sets it
    int check_interval_ms = 10000;  // how long a wait lasts before the client's process is looked at
    int max_areas = 32;             // besides area 0; each is one user's (at most 255 in all)
    std::string name;               // IpcName; empty: the configured one
};

// The names of an area and of a slot's semaphores under the prefix.
std::string IPS_area_name(const std::string& prefix, int area);
std::string IPS_client_semaphore_name(const std::string& prefix, int area, int slot);
std::string IPS_server_semaphore_name(const std::string& prefix, int area, int slot);

// ((slots << 24) | (kb << 16) | (area << 8) | slot) + 3333.
int64_t IPS_connection_number(int slots_per_area, int slot_kb, int area, int slot);

// Starts the server: area 0 (owned by this process's user) made new.  ->
// false when another server holds area 0 under the same name, or it cannot
// be made (logged).
bool IPS_init(const IpcSettings& settings);
// Starts it as the server window does, with the configured IpcMapSize.
bool IPS_init_configured();

// The window's answer to WM_IPC_CONNECT: the client is the process whose
// credentials the window message carries (the message's own words are not
// trusted).  -> the connection number, or -1.
int64_t IPS_connect_client(int64_t claimed_pid);
// The hand-shake proper for a process of a user.  -> the number, or -1.
int64_t IPS_connect_process(int32_t pid, uint32_t uid);

// Ends every connection (their teardown runs), waits for their threads and
// drops area 0, so that the server can be started again.
void IPS_shutdown();

// Counts, for tests and the server's state: live connections and areas.
int IPS_client_count();
int IPS_area_count();
// The geometry in force.
int IPS_slots_per_area();
int IPS_slot_kb();

}  // namespace Kolvane
