// ipc_transfer.h: one local IPC connection as its server thread holds it:
// the slot and its two semaphores, the client's process, the records the
// client opened (named by ids), the five reusable buffers, and the moves of
// a request's buffers in and an answer's out, chunk by chunk.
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
//
// The turn: the server owns the slot from the client's release of the
// server semaphore until the server releases the client semaphore at the
// end of its answer; between the chunks of a transfer it goes back and
// forth once per chunk (hand-over).  Every wait for the client also watches
// its process, at the connection's check interval, so a client that dies is
// noticed then and the connection ends.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "qvapi.h"

namespace Kolvane {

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

namespace plat {
class SyncObject;
}

// What a record of the client stands for.  Databases and services share
// one record type (the handle check treats them alike).
enum class IpcKind : uint8_t { database = 1, service = 2, request, transaction, blob, event, statement };

struct IpcObject {
    uint32_t id = 0;
    IpcKind kind = IpcKind::database;
    uint32_t handle = 0;               // the dispatcher's handle
    IpcObject* database = nullptr;     // the database record of everything else
    IpcObject* transaction = nullptr;  // a blob's transaction
    bool limbo = false;                // reconnected, or prepared
    uint32_t batch_answer = 0;         // a statement's item 24 of its last prepare
    uint32_t event_key = 0;            // an event's entry in the delivery table
};

// The most records one connection may hold at once.
inline constexpr size_t kIpcMaxRecords = 65535;

// How a wait for the client ended.
enum class IpcWait : uint8_t { ready, client_gone };

class IpcClient {
public:
    IpcClient(uint8_t* slot, uint32_t slot_bytes, int32_t pid, int check_interval_ms)
        : slot_(slot), slot_bytes_(slot_bytes), pid_(pid), check_interval_ms_(check_interval_ms) {}

    uint8_t* slot() const { return slot_; }
    uint32_t slot_bytes() const { return slot_bytes_; }
    uint32_t data_bytes() const;
    uint8_t* data() const;
    int32_t pid() const { return pid_; }
    bool exit = false;

    // The semaphores the hand-shake made (this record holds them).
    plat::SyncObject* client_semaphore = nullptr;
    plat::SyncObject* server_semaphore = nullptr;

    // Argument words and the count.
    uint32_t arg(int index) const;
    uint16_t arg_low(int index) const { return static_cast<uint16_t>(arg(index) & 0xFFFF); }
    uint16_t arg_high(int index) const { return static_cast<uint16_t>(arg(index) >> 16); }
    void set_arg(int index, uint32_t value);
    uint16_t count() const;
    void set_count(uint16_t value);

    // Waits for the client's next request (the server semaphore), looking
    // at the client's process after each check interval.
    IpcWait wait_request();

    // Makes every buffer a descriptor names its length, zeroed, and reads
    // the input ones in.  -> false when the client went away (the exit
    // flag is then set) or a chunk lay outside the data area (likewise:
    // the connection ends, nothing is read past the slot).
    bool receive_input();
    // A buffer of this request; empty when its descriptor names none.
    std::vector<uint8_t>& buffer(int index) { return buffers_[index]; }
    uint16_t buffer_length(int index) const;

    // Writes the compact status vector and sends the output buffers (none
    // for an answer given before the request's buffers were prepared), then
    // gives the turn back.  A failed hand-over sets the exit flag.
    void reply(const QEL_STATUS* status);
    // The same with {1, code, 0}.
    void reply_code(QEL_STATUS code);

    // Records.  make -> null when the connection holds kIpcMaxRecords.
    IpcObject* make(IpcKind kind, uint32_t handle, IpcObject* database);
    // The live record of id whose kind is one of the two; null otherwise.
    IpcObject* find(uint32_t id, IpcKind kind, IpcKind other) const;
    IpcObject* find(uint32_t id, IpcKind kind) const { return find(id, kind, kind); }
    void free(IpcObject* object);
    // The ids of the live records, newest first; a record freed while the
    // list is walked is then found no more (record()).
    std::vector<uint32_t> record_ids() const;
    IpcObject* record(uint32_t id) const;

    // Whether the client's process still runs.
    bool client_alive() const;

private:
    bool hand_over();
    bool receive_one(int index);

    uint8_t* slot_;
    uint32_t slot_bytes_;
    int32_t pid_;
    int check_interval_ms_;
    std::vector<uint8_t> buffers_[5];
    std::map<uint32_t, std::unique_ptr<IpcObject>> objects_;
    uint32_t next_id_ = 1;
    bool prepared_ = false;  // the buffers hold this request's (receive_input ran)
};

}  // namespace Kolvane
