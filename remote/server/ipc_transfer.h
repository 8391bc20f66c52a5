// ipc_transfer.h: one local IPC connection as its server thread holds it:
// the slot and its two semaphores, the client's process, the records the
// client opened (named by ids), the five reusable buffers, and the moves of
// a request's buffers in and an answer's out, chunk by chunk.
#pragma once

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

namespace plat {
class SyncObject;
}

// What a record of the client stands for.  Databases and services share
// one record type (the handle check treats them alike).
enum class IpcKind : uint8_t { database = 1, service = 2, request, transaction, blob, event, statement };

struct IpcObject {
    uint32_t id = 0;
    IpcKind kind = IpcKind::database;
    uint32_t handle = 0;                // the dispatcher's handle
    IpcObject* database = nullptr;      // the database record of everything else
    IpcObject* transaction = nullptr;   // a blob's transaction
    bool limbo = false;                 // reconnected, or prepared
    uint32_t batch_answer = 0;          // a statement's item 24 of its last prepare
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

    // Writes the compact status vector and sends the output buffers, then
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
};

// Whether a process runs (a zombie does not).
bool IPS_process_alive(int32_t pid);

}  // namespace Kolvane
