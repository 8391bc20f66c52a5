// net.h: IPv4 stream sockets for the TCP transport: non-blocking sockets,
// name and service lookups, reads and writes that never wait, waits with a
// deadline, and a ready set over any number of sockets (poll, no 1,024 cap).
#pragma once

// Every socket made here is non-blocking and closed on exec; a broken pipe
// is an error of the write, never a signal (SIGPIPE is ignored once the
// first socket is made).  Addresses are IPv4 in network order; port numbers
// are in host order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace Kolvane::plat {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

struct NetAddress {
    uint32_t address = 0;  // network order; 0: any
    uint16_t port = 0;     // host order; 0: any free port
};

// A dotted IPv4 address -> true with *address in network order.
bool parse_dotted_address(const std::string& text, uint32_t* address);
// The host's first IPv4 address by name (a dotted text included).
bool lookup_host(const std::string& host, uint32_t* address, OsError* error);
// The port of a TCP service in the services database; 0 when it is unknown.
uint16_t lookup_service(const std::string& name);

Socket open_stream_socket(OsError* error);
void close_socket(Socket socket);
// Ends both directions; a reader or writer waiting on it returns.
void shutdown_socket(Socket socket);

bool set_reuse_address(Socket socket, OsError* error);
bool set_keep_alive(Socket socket, OsError* error);
bool set_no_delay(Socket socket, OsError* error);

bool bind_socket(Socket socket, const NetAddress& at, OsError* error);
// Whether a failed bind failed because the address is taken.
bool address_in_use(const OsError& error);
bool listen_socket(Socket socket, int backlog, OsError* error);
// The next pending connection (non-blocking itself) -> the socket, or
// kNoSocket with Cond::busy when none is pending.
Socket accept_socket(Socket listener, NetAddress* peer, OsError* error);
// Connects, waiting up to timeout_ms (below 0: without limit).
bool connect_socket(Socket socket, const NetAddress& to, int timeout_ms, OsError* error);
bool local_address(Socket socket, NetAddress* at, OsError* error);
bool peer_address(Socket socket, NetAddress* at, OsError* error);

// What a read or write that does not wait did.
enum class IoResult : uint8_t {
    done,         // *count bytes moved (at least one)
    would_block,  // nothing now
    closed,       // the peer closed (read only)
    failed,       // *error says why
};
IoResult read_some(Socket socket, void* buffer, size_t size, size_t* count, OsError* error);
IoResult write_some(Socket socket, const void* data, size_t length, size_t* count, OsError* error);
// One byte of urgent data.
IoResult write_urgent(Socket socket, uint8_t byte, OsError* error);

enum class WaitResult : uint8_t { ready, timed_out, failed };
// Waits until the socket is readable (or writable), up to timeout_ms (below
// 0: without limit); interruptions are waited through with the time left.
WaitResult wait_socket(Socket socket, bool for_write, int timeout_ms, OsError* error);

// Milliseconds of a steady clock.
int64_t steady_ms();

// One wait over many sockets.
class ReadySet {
public:
    void clear() { entries_.clear(); }
    // -> the entry's index.
    size_t add(Socket socket, bool read, bool write);
    size_t size() const { return entries_.size(); }
    // Waits up to timeout_ms (below 0: without limit) -> the entries ready
    // (0 on time-out), or -1 with *error set.  EINTR reads as 0.
    int wait(int timeout_ms, OsError* error);
    bool readable(size_t index) const;  // data, an end or an error to read
    bool writable(size_t index) const;
    bool failed(size_t index) const;  // an error, a hang-up or an invalid socket

private:
    struct Entry {
        int fd;
        short events;
        short revents;
    };
    std::vector<Entry> entries_;
};

// A signal another thread raises to end a ReadySet wait early.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    Socket socket() const { return fd_; }  // readable while raised
    void raise();
    void clear();

private:
    int fd_ = -1;
};

}  // namespace Kolvane::plat
