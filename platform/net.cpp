// net.cpp: IPv4 stream sockets over BSD sockets and poll.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace Kolvane::plat {
namespace {

// Provides non-blocking IPv4 stream sockets and the waiting that goes with them. A socket from
// open_stream_socket is either bound, listened on and accepted from, or connected; reads and
// writes then report done, closed, would_block or failed. After would_block the caller waits with
// wait_socket for one socket or with ReadySet for several, and tries again. The first socket
// opened sets SIGPIPE to ignored for the whole process, once.
void ignore_broken_pipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

sockaddr_in to_sockaddr(const NetAddress& at) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only the port is swapped, since NetAddress keeps the address in network byte order already.
    // Port 8080 (0x1F90) is stored as 0x901F on a little-endian host.
    address.sin_port = htons(at.port);
    address.sin_addr.s_addr = at.address;
    return address;
}

NetAddress from_sockaddr(const sockaddr_in& address) {
    return NetAddress{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

bool set_flag(Socket socket, int level, int option, OsError* error) {
    const int one = 1;
    if (setsockopt(socket, level, option, &one, sizeof one) != 0) {
        set_last_error(error);
        return false;
    }
    return true;
}

// Returns false so that a caller can set the error and fail in one statement.
bool fail_with(OsError* error, int sys) {
    if (error != nullptr) {
        *error = error_from(sys);
    }
    return false;
}

}  // namespace

bool parse_dotted_address(const std::string& text, uint32_t* address) {
    in_addr parsed{};
    // inet_pton takes four decimal parts only, so "10.1" is refused here and lookup_host passes it
    // to the resolver as a name. *address is not changed on refusal.
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return false;
    }
    *address = parsed.s_addr;
    return true;
}

bool lookup_host(const std::string& host, uint32_t* address, OsError* error) {
    if (parse_dotted_address(host, address)) {
        return true;
    }
    addrinfo hints{};
    // Asking for AF_INET alone is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        // getaddrinfo has error codes of its own; errno holds the cause only for EAI_SYSTEM. Other
        // failures are reported as ENOENT.
        return fail_with(error, result == EAI_SYSTEM ? errno : ENOENT);
    }
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

uint16_t lookup_service(const std::string& name) {
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    // The reentrant form fills this caller's buffer, so threads do not share a result. A failure
    // and an unknown name both give 0.
    if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return 0;
    }
    return ntohs(static_cast<uint16_t>(found->s_port));
}

Socket open_stream_socket(OsError* error) {
    ignore_broken_pipe();
    const Socket socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        set_last_error(error);
        return kNoSocket;
    }
    return socket;
}

void close_socket(Socket socket) {
    if (socket >= 0) {
        ::close(socket);
    }
}

void shutdown_socket(Socket socket) {
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

bool set_reuse_address(Socket socket, OsError* error) { return set_flag(socket, SOL_SOCKET, SO_REUSEADDR, error); }
bool set_keep_alive(Socket socket, OsError* error) { return set_flag(socket, SOL_SOCKET, SO_KEEPALIVE, error); }
bool set_no_delay(Socket socket, OsError* error) { return set_flag(socket, IPPROTO_TCP, TCP_NODELAY, error); }

bool bind_socket(Socket socket, const NetAddress& at, OsError* error) {
    const sockaddr_in address = to_sockaddr(at);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        set_last_error(error);
        return false;
    }
    return true;
}

bool address_in_use(const OsError& error) { return error.sys == EADDRINUSE; }

bool listen_socket(Socket socket, int backlog, OsError* error) {
    if (::listen(socket, backlog) != 0) {
        set_last_error(error);
        return false;
    }
    return true;
}

Socket accept_socket(Socket listener, NetAddress* peer, OsError* error) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
        // asked for here.
        const Socket socket =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            if (peer != nullptr) {
                *peer = from_sockaddr(address);
            }
            return socket;
        }
        // On a non-blocking listener with no connection waiting, this returns kNoSocket with
        // EAGAIN in *error.
        if (errno != EINTR) {
            set_last_error(error);
            return kNoSocket;
        }
    }
}

bool connect_socket(Socket socket, const NetAddress& to, int timeout_ms, OsError* error) {
    const sockaddr_in address = to_sockaddr(to);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    // An interrupted connect carries on in the background, and calling it again would report
    // EALREADY, so EINTR is waited out like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
        set_last_error(error);
        return false;
    }
    // The socket turns writable once the attempt has ended, whether it succeeded or not.
    const WaitResult waited = wait_socket(socket, true, timeout_ms, error);
    if (waited == WaitResult::timed_out) {
        return fail_with(error, ETIMEDOUT);
    }
    if (waited == WaitResult::failed) {
        return false;
    }
    int result = 0;
    socklen_t length = sizeof result;
    // SO_ERROR tells how the attempt ended: 0 for connected, else an errno such as ECONNREFUSED.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &result, &length) != 0) {
        set_last_error(error);
        return false;
    }
    return result == 0 || fail_with(error, result);
}

bool local_address(Socket socket, NetAddress* at, OsError* error) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        set_last_error(error);
        return false;
    }
    *at = from_sockaddr(address);
    return true;
}

bool peer_address(Socket socket, NetAddress* at, OsError* error) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        set_last_error(error);
        return false;
    }
    *at = from_sockaddr(address);
    return true;
}

IoResult read_some(Socket socket, void* buffer, size_t size, size_t* count, OsError* error) {
    for (;;) {
        const ssize_t result = ::recv(socket, buffer, size, 0);
        if (result > 0) {
            *count = static_cast<size_t>(result);
            return IoResult::done;
        }
        // recv also returns 0 when asked for 0 bytes, so size must be above 0 for closed to mean
        // that the peer has finished sending.
        if (result == 0) {
            return IoResult::closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoResult::would_block;
        }
        set_last_error(error);
        return IoResult::failed;
    }
}

IoResult write_some(Socket socket, const void* data, size_t length, size_t* count, OsError* error) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, whatever the process does
        // with SIGPIPE.
        const ssize_t result = ::send(socket, data, length, MSG_NOSIGNAL);
        if (result >= 0) {
            *count = static_cast<size_t>(result);
            // *count may be less than length, and the caller sends the rest. Nothing taken from a
            // non-empty buffer counts as would_block, so that the caller waits instead of
            // spinning.
            return result > 0 || length == 0 ? IoResult::done : IoResult::would_block;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoResult::would_block;
        }
        set_last_error(error);
        return IoResult::failed;
    }
}

IoResult write_urgent(Socket socket, uint8_t byte, OsError* error) {
    for (;;) {
        if (::send(socket, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1) {
            return IoResult::done;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoResult::would_block;
        }
        set_last_error(error);
        return IoResult::failed;
    }
}

// Has no fixed starting point, so only differences mean anything; setting the wall clock does not
// move them.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

WaitResult wait_socket(Socket socket, bool for_write, int timeout_ms, OsError* error) {
    // A fixed end time keeps signals from stretching the wait: with 500 ms and a signal after 200,
    // the next poll gets 300. A negative timeout waits without limit and leaves the deadline
    // unused.
    const int64_t deadline = timeout_ms < 0 ? 0 : steady_ms() + timeout_ms;
    for (;;) {
        pollfd entry{socket, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        // Clamped at 0 because poll takes a negative timeout as no limit.
        const int left = timeout_ms < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - steady_ms()));
        const int result = ::poll(&entry, 1, left);
        if (result > 0) {
            // poll reports a descriptor that is not open as an event, not as a failed call.
            if ((entry.revents & POLLNVAL) != 0) {
                fail_with(error, EBADF);
                return WaitResult::failed;
            }
            return WaitResult::ready;  // an error or hang-up is read or written next
        }
        if (result == 0) {
            return WaitResult::timed_out;
        }
        if (errno != EINTR) {
            set_last_error(error);
            return WaitResult::failed;
        }
    }
}

// ReadySet hands its own entries to poll through a cast, so their layout has to match pollfd.
static_assert(sizeof(pollfd) == 8 && offsetof(pollfd, revents) == 6);

// The index returned is what readable, writable and failed take. With both flags false the socket
// is still watched for errors and hang-ups, which poll reports unasked.
size_t ReadySet::add(Socket socket, bool read, bool write) {
    const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    entries_.push_back(Entry{socket, events, 0});
    return entries_.size() - 1;
}

int ReadySet::wait(int timeout_ms, OsError* error) {
    static_assert(sizeof(Entry) == sizeof(pollfd));
    const int result = ::poll(reinterpret_cast<pollfd*>(entries_.data()), entries_.size(), timeout_ms);
    if (result >= 0) {
        return result;
    }
    if (errno == EINTR) {
        // A failed poll may leave results of an earlier wait in place; clearing them keeps old
        // sockets from looking ready. The caller sees 0, as for a timeout, though perhaps sooner
        // than timeout_ms.
        for (Entry& entry : entries_) {
            entry.revents = 0;
        }
        return 0;
    }
    set_last_error(error);
    return -1;
}

// A hang-up or error counts as readable because the next read returns at once and tells which it
// is.
bool ReadySet::readable(size_t index) const { return (entries_[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

bool ReadySet::writable(size_t index) const { return (entries_[index].revents & POLLOUT) != 0; }

bool ReadySet::failed(size_t index) const { return (entries_[index].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Adds 1 to the eventfd's counter, which makes it readable. The result can be ignored: a counter
// too full to take more is readable already.
void WakeSignal::raise() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

// One read returns the whole counter and resets it to 0, so three raises are cleared together.
// With nothing raised, the non-blocking read returns at once.
void WakeSignal::clear() {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd_, &value, sizeof value);
}

}  // namespace Kolvane::plat
