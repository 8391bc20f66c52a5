// ipc_server.h: the local IPC server: the window hand-shake that gives a
// client process a slot in a named mapped area, the slots' layout and their
// two semaphores, the transfer of requests and answers in chunks, the
// per-client thread and the end of a connection.
#pragma once

// Slot (all words little-endian; offsets from the slot's start):
// | offset | size    | field                                                 |
// |--------|---------|-------------------------------------------------------|
// | 0      | 4       | 1 once the hand-shake has set the slot up             |
// | 4      | 4       | 0 after the hand-shake                                |
// | 8      | 80      | compact status vector of the last answer              |
// | 88     | 5 x 48  | buffer descriptors 0 to 4                             |
// | 328    | 2       | requests taken (counted by the server)                |
// | 330    | 2       | hand-overs (counted by the server)                    |
// | 332    | 2       | operation code (written by the client)                |
// | 336    | 4       | 0: no process handles on this host (pids follow)      |
// | 340    | 4       | 0: likewise                                           |
// | 344    | 4       | process id of the server                              |
// | 348    | 4       | process id of the client (its kernel credentials)     |
// | 352    | 5 x 4   | argument words A0 to A4                               |
// | 372    | 2       | count                                                 |
// | 376    | to end  | data area                                             |
// Descriptor (48 bytes): 0 the buffer's length (u16 in a word, client); 4
// the length being sent (server); 16 bytes transferred so far; 20 and 24
// the current chunk's offset in the data area and its size; 32 direction
// (0x01 to the server, 0x02 back to the client).  Every other word is the
// server's or unused; the server never takes an address from a slot.
//
// Who may reach what: the area and semaphores a client uses are owned by
// the client's user (from the window message's kernel credentials), mode
// 0600, made new (never an object someone already holds); an area holds
// the slots of one user only.  Clients of one area share its mapping, so a
// slot is zeroed when it is taken and again when it is freed.  Records the
// client opened are named in argument words by ids of this connection,
// never by addresses.
#include <cstdint>
#include <string>

namespace Kolvane {

// Defaults of the geometry and of the connection's time-outs.
inline constexpr int kIpcDefaultSlotsPerArea = 10;
inline constexpr int kIpcDefaultSlotKb = 8;
inline constexpr int kIpcMaxSlotsPerArea = 64;
inline constexpr int kIpcMaxSlotKb = 16;
inline constexpr int kIpcConnectionBias = 3333;

// Slot layout.
inline constexpr uint32_t kIpcSlotSetUp = 0;
inline constexpr uint32_t kIpcSlotZero = 4;
inline constexpr uint32_t kIpcSlotStatus = 8;
inline constexpr uint32_t kIpcSlotStatusWords = 20;
inline constexpr uint32_t kIpcSlotDescriptors = 88;
inline constexpr uint32_t kIpcDescriptorSize = 48;
inline constexpr int kIpcBuffers = 5;
inline constexpr uint32_t kIpcSlotRequestsTaken = 328;
inline constexpr uint32_t kIpcSlotHandOvers = 330;
inline constexpr uint32_t kIpcSlotOperation = 332;
inline constexpr uint32_t kIpcSlotServerProcess = 336;
inline constexpr uint32_t kIpcSlotClientProcess = 340;
inline constexpr uint32_t kIpcSlotServerPid = 344;
inline constexpr uint32_t kIpcSlotClientPid = 348;
inline constexpr uint32_t kIpcSlotArguments = 352;
inline constexpr uint32_t kIpcSlotCount = 372;
inline constexpr uint32_t kIpcSlotData = 376;
// An answer's chunks fill the slot less this much at each hand-over.
inline constexpr uint32_t kIpcReplyReserve = 380;

// Descriptor fields.
inline constexpr uint32_t kIpcDescLength = 0;
inline constexpr uint32_t kIpcDescSending = 4;
inline constexpr uint32_t kIpcDescTransferred = 16;
inline constexpr uint32_t kIpcDescChunkOffset = 20;
inline constexpr uint32_t kIpcDescChunkSize = 24;
inline constexpr uint32_t kIpcDescDirection = 32;
inline constexpr uint32_t kIpcToServer = 0x01;
inline constexpr uint32_t kIpcToClient = 0x02;

// Little-endian words of a slot.
uint32_t IPS_get32(const uint8_t* slot, uint32_t offset);
uint16_t IPS_get16(const uint8_t* slot, uint32_t offset);
void IPS_put32(uint8_t* slot, uint32_t offset, uint32_t value);
void IPS_put16(uint8_t* slot, uint32_t offset, uint16_t value);

// What the server is started with.  A geometry value outside its range
// keeps the default.
struct IpcSettings {
    int slots_per_area = 0;
    int slot_kb = 0;               // IpcMapSize: 1..16 sets it
    int check_interval_ms = 10000;  // how long a wait lasts before the client's process is looked at
    int max_areas = 32;            // besides area 0; each is one user's (at most 255 in all)
    std::string name;              // IpcName; empty: the configured one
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
