// client_ipc: the client's side of the local IPC channel: the hand-shake
// with the server window (WM_IPC_CONNECT), the slot of the named area it
// answers with and the slot's two semaphores, and the calls of the public
// API as requests in that slot, their buffers moved in chunks both ways.
#pragma once

// A connection: the client sends WM_IPC_CONNECT (user + 1) to the window
// of class "KO_Server" titled "Kolvane Server" and gets the connection
// number ((slots << 24) | (KB << 16) | (area << 8) | slot) + 3333, or -1.
// It then opens the area "<IpcName>MappedArea<area>" and the semaphores of
// its slot, which the server made for this process's user alone.  The
// slot's layout is the server's (remote/server/ipc_transfer.h): one
// definition for both sides.
//
// A call: the client writes the operation, the argument words, the count
// and the descriptors of its buffers, puts the first chunk of each input
// into the data area and releases the server semaphore; then it waits for
// the client semaphore.  While an input is not whole the server hands the
// turn back for the next chunk; while an output is not whole the client
// takes the chunk and hands the turn back.  The answer's compact status
// vector is turned into an ordinary one, whose texts the channel keeps
// until its next call.
//
// Handles in the argument words are the server's record ids; the calls
// below take and give them as such.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/shm.h"
#include "qvapi.h"

namespace Kolvane {

namespace plat {
class SyncObject;
}

// One buffer of a call: an input is sent whole; an output is filled up to
// its size.
struct IpcCallBuffer {
    const uint8_t* in = nullptr;
    uint8_t* out = nullptr;
    uint32_t length = 0;
    static IpcCallBuffer input(const void* bytes, size_t length) {
        return IpcCallBuffer{static_cast<const uint8_t*>(bytes), nullptr, static_cast<uint32_t>(length)};
    }
    static IpcCallBuffer output(void* bytes, size_t length) {
        return IpcCallBuffer{nullptr, static_cast<uint8_t*>(bytes), static_cast<uint32_t>(length)};
    }
};

class IpcChannel {
public:
    IpcChannel() = default;
    ~IpcChannel();
    IpcChannel(const IpcChannel&) = delete;
    IpcChannel& operator=(const IpcChannel&) = delete;

    // Asks the server window for a slot and opens it.  prefix is the
    // server's IpcName (empty: the configured one); window_class and title
    // name the window (null: the server's own).  -> false with the status
    // set (unavailable when no server answers or its objects cannot be
    // opened).
    bool connect(QEL_STATUS* status, const std::string& prefix = "", const char* window_class = nullptr,
                 const char* title = nullptr, int timeout_ms = 5000);
    // Opens the slot of a connection number already had.
    bool open(QEL_STATUS* status, const std::string& prefix, int64_t number);
    bool is_open() const { return client_ != nullptr; }
    // Tells the server that the connection ends (operation 53) and closes
    // the objects.
    void disconnect();
    // How long the channel waits for the server's turn before it takes the
    // server for gone (tests make it short).
    void set_turn_timeout_ms(int milliseconds) { turn_timeout_ms_ = milliseconds; }

    // One request.  Buffers by index (at most five); args are written and
    // read back (the server answers in them).  -> the status's code; a
    // server that went away answers network_error and closes the channel.
    QEL_STATUS call(QEL_STATUS* status, uint16_t operation, std::array<uint32_t, 5>* args,
                    const std::vector<IpcCallBuffer>& buffers, uint16_t* count = nullptr,
                    const std::vector<uint8_t>* data_area = nullptr);

    // The calls (ids of the server's records in and out).
    QEL_STATUS attach(QEL_STATUS* status, const std::string& name, const std::vector<uint8_t>& dpb, uint32_t* db);
    QEL_STATUS detach(QEL_STATUS* status, uint32_t* db);
    QEL_STATUS start_transaction(QEL_STATUS* status, const std::vector<uint32_t>& databases,
                                 const std::vector<uint8_t>& tpb, uint32_t* tr);
    QEL_STATUS commit(QEL_STATUS* status, uint32_t* tr);
    QEL_STATUS rollback(QEL_STATUS* status, uint32_t* tr);
    QEL_STATUS execute_immediate(QEL_STATUS* status, uint32_t db, uint32_t* tr, const std::string& sql,
                                 uint16_t dialect);
    QEL_STATUS allocate_statement(QEL_STATUS* status, uint32_t db, uint32_t* statement);
    QEL_STATUS prepare(QEL_STATUS* status, uint32_t tr, uint32_t statement, const std::string& sql, uint16_t dialect,
                       const std::vector<uint8_t>& items, std::vector<uint8_t>* info);
    QEL_STATUS execute(QEL_STATUS* status, uint32_t* tr, uint32_t statement);
    // Fetches up to rows messages of message_length bytes into *messages ->
    // the status's code; *fetched the rows there, *fetch_code the fetch's
    // own answer (0, or 100 at the end).
    QEL_STATUS fetch(QEL_STATUS* status, uint32_t statement, const std::vector<uint8_t>& blr, uint32_t message_length,
                     uint16_t rows, std::vector<uint8_t>* messages, uint16_t* fetched, uint32_t* fetch_code);
    QEL_STATUS free_statement(QEL_STATUS* status, uint32_t* statement, uint16_t option);
    // Blobs: create gives the new blob's id in *id, open reads the blob *id.
    QEL_STATUS create_blob(QEL_STATUS* status, uint32_t db, uint32_t tr, uint32_t* blob, QEL_QUAD* id);
    QEL_STATUS open_blob(QEL_STATUS* status, uint32_t db, uint32_t tr, uint32_t* blob, const QEL_QUAD& id);
    QEL_STATUS put_segment(QEL_STATUS* status, uint32_t blob, const void* bytes, uint16_t length);
    // Reads at most *buffer's size -> the status's code; *buffer is cut to
    // the bytes read.
    QEL_STATUS get_segment(QEL_STATUS* status, uint32_t blob, std::vector<uint8_t>* buffer);
    QEL_STATUS close_blob(QEL_STATUS* status, uint32_t* blob);

private:
    uint8_t* slot() const;
    uint8_t* data() const;
    uint32_t data_bytes() const;
    bool turn();
    void read_status(QEL_STATUS* status);
    void close();

    plat::SharedArea mapping_;
    plat::SyncObject* client_ = nullptr;
    plat::SyncObject* server_ = nullptr;
    uint32_t slot_bytes_ = 0;
    int slot_index_ = 0;
    int turn_timeout_ms_ = 60000;
    std::deque<std::string> texts_;  // the texts the last status vector points at
};

}  // namespace Kolvane
