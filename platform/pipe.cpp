// pipe.cpp: named pipes as Unix stream sockets under run/pipe/, with the
// peer's credentials from SO_PEERCRED.
#include "platform/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/host.h"
#include "platform/platform_dir.h"
#include "platform/thread.h"

namespace Kolvane::plat {

namespace {

// Maps pipe names of the form //host/pipe/rest onto socket files and moves bytes over them with
// time limits. A server calls pipe_listen, then pipe_accept or pipe_accept_wait, and pipe_remove
// takes the name away; a client calls pipe_open with the same name. Both ends go through
// relative_path and to_address, so they reach the same file. The sockets are non-blocking: waiting
// happens in wait_socket, or by sleeping between connects in pipe_open. The caller owns a returned
// socket and closes it.
constexpr int kBusyPauseMs = 20;  // between opens while every instance is busy

bool fail_with(OsError* error, Cond cond, int sys) {
    if (error)
        *error = OsError{cond, sys};
    return false;
}

bool same_host(std::string_view host) {
    if (host == ".")
        return true;
    const std::string local = computer_name(nullptr);
    if (local.size() != host.size())
        return false;
    for (size_t i = 0; i < host.size(); ++i) {
        const auto a = static_cast<unsigned char>(host[i]);
        const auto b = static_cast<unsigned char>(local[i]);
        if (std::tolower(a) != std::tolower(b))
            return false;
    }
    return true;
}

// The part of the name under run/pipe/ ("quorvale/server/vtd_db") -> empty
// with *error set when the name is not a pipe name of this machine.
std::string relative_path(const std::string& name, OsError* error) {
    std::string text = name;
    for (char& c : text)
        if (c == '\\')
            c = '/';
    if (text.rfind("//", 0) != 0) {
        fail_with(error, Cond::invalid, EINVAL);
        return {};
    }
    // For "//./pipe/quorvale/server/vtd_db" host_end is 3, the host is the one character at 2, and
    // the rest starts at 3 + 6 = 9. "/pipe/" is matched with case.
    const size_t host_end = text.find('/', 2);
    if (host_end == std::string::npos || text.compare(host_end, 6, "/pipe/") != 0) {
        fail_with(error, Cond::invalid, EINVAL);
        return {};
    }
    if (!same_host(std::string_view(text).substr(2, host_end - 2))) {
        fail_with(error, Cond::not_supported, EHOSTUNREACH);
        return {};
    }
    std::string rest = text.substr(host_end + 6);
    size_t at = 0;
    // Going on while at equals the size catches an empty last part, so "a/" and an empty rest are
    // refused. A successful result is therefore not empty, which callers rely on to detect
    // failure.
    while (at <= rest.size()) {
        const size_t end = std::min(rest.find('/', at), rest.size());
        const std::string_view part(rest.data() + at, end - at);
        if (part.empty() || part == "." || part == "..") {
            fail_with(error, Cond::invalid, EINVAL);
            return {};
        }
        at = end + 1;
    }
    return rest;
}

bool to_address(const std::string& path, sockaddr_un* address, OsError* error) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return fail_with(error, Cond::invalid, ENAMETOOLONG);
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

Socket new_socket(OsError* error) {
    // Non-blocking matters to connect as well: a full backlog answers EAGAIN at once instead of
    // holding the caller.
    const Socket socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        set_last_error(error);
    return socket;
}

// Whether a server listens at the path now.
bool someone_listens(const sockaddr_un& address) {
    const Socket probe = new_socket(nullptr);
    if (probe < 0)
        return true;  // cannot tell: leave the socket alone
    // A full backlog (EAGAIN) also proves a listener. errno is read here, before ::close can
    // change it.
    const bool listens =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
    ::close(probe);
    return listens;
}

// Binds the socket at the path, replacing a socket file nobody listens on.
bool bind_path(Socket socket, const std::string& path, const sockaddr_un& address, OsError* error) {
    // The second pass follows the removal of a dead socket file. If the address is taken again by
    // then, the bind fails and the new file is left alone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        if (errno != EADDRINUSE || attempt > 0) {
            set_last_error(error);
            return false;
        }
        struct stat st {};
        // A regular file or a link at the path is not deleted; it makes the bind fail with
        // Cond::exists.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || someone_listens(address))
            return fail_with(error, Cond::exists, EADDRINUSE);
        ::unlink(path.c_str());
    }
    return false;
}

}  // namespace

std::string pipe_path(const std::string& name, OsError* error) {
    const std::string rest = relative_path(name, error);
    return rest.empty() ? std::string() : platform_path("run/pipe/") + rest;
}

Socket pipe_listen(const std::string& name, int backlog, OsError* error) {
    if (test_fail("pipe_listen")) {
        fail_with(error, Cond::access_denied, EACCES);
        return kNoSocket;
    }
    const std::string rest = relative_path(name, error);
    if (rest.empty())
        return kNoSocket;
    // "quorvale/server/vtd_db" splits into the folders "pipe/quorvale/server" and the file
    // "vtd_db"; a name without a slash goes straight into "pipe".
    const size_t slash = rest.rfind('/');
    const std::string folders = slash == std::string::npos ? "pipe" : "pipe/" + rest.substr(0, slash);
    const std::string folder = ensure_run_folders(folders, error);
    if (folder.empty())
        return kNoSocket;
    const std::string path = folder + rest.substr(slash == std::string::npos ? 0 : slash + 1);
    sockaddr_un address{};
    if (!to_address(path, &address, error))
        return kNoSocket;
    const Socket socket = new_socket(error);
    if (socket < 0)
        return kNoSocket;
    // The folders are the server's and its group's only, so no one else
    // reaches the socket before its mode is set.
    if (!bind_path(socket, path, address, error)) {
        ::close(socket);
        return kNoSocket;
    }
    // Connections are refused until listen, so the mode is in place before the first client gets
    // in. On failure the name is removed, so that no dead socket file stays.
    if (::chmod(path.c_str(), 0660) != 0 || ::listen(socket, backlog) != 0) {
        set_last_error(error);
        ::close(socket);
        ::unlink(path.c_str());
        return kNoSocket;
    }
    return socket;
}

Socket pipe_accept(Socket listener, OsError* error) {
    const Socket socket = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0)
        set_last_error(error);
    return socket;
}

Socket pipe_accept_wait(Socket listener, int timeout_ms, OsError* error) {
    // The deadline is fixed once, so rounds that end without a connection do not extend the wait.
    const int64_t deadline = timeout_ms < 0 ? 0 : steady_ms() + timeout_ms;
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            const int64_t rest = deadline - steady_ms();
            if (rest <= 0) {
                fail_with(error, Cond::timed_out, ETIMEDOUT);
                return kNoSocket;
            }
            left = static_cast<int>(rest);
        }
        const WaitResult waited = wait_socket(listener, false, left, error);
        if (waited == WaitResult::failed)
            return kNoSocket;
        if (waited == WaitResult::timed_out)
            continue;
        // A ready listener may have nothing left to accept, for instance when another thread took
        // the connection first; Cond::busy then goes back to waiting.
        const Socket socket = pipe_accept(listener, error);
        if (socket != kNoSocket || error == nullptr || error->cond != Cond::busy)
            return socket;
    }
}

void pipe_remove(const std::string& name) {
    const std::string path = pipe_path(name, nullptr);
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
}

Socket pipe_open(const std::string& name, int busy_wait_ms, OsError* error) {
    if (test_fail("pipe_open")) {
        fail_with(error, Cond::access_denied, EACCES);
        return kNoSocket;
    }
    const std::string path = pipe_path(name, error);
    sockaddr_un address{};
    if (path.empty() || !to_address(path, &address, error))
        return kNoSocket;
    // A wait of 0 or less puts the deadline at now, which allows one attempt.
    const int64_t deadline = steady_ms() + (busy_wait_ms > 0 ? busy_wait_ms : 0);
    for (;;) {
        const Socket socket = new_socket(error);
        if (socket < 0)
            return kNoSocket;
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return socket;
        const int sys = errno;
        ::close(socket);
        // EAGAIN from a Unix socket means the server's backlog is full. With busy_wait_ms 50 the
        // tries fall at about 0, 20, 40 and 60 ms, and the last is past the deadline and fails.
        if (sys == EAGAIN && steady_ms() < deadline) {
            sleep_ms(kBusyPauseMs);
            continue;
        }
        // No file, and a file whose server has gone, are the same to a client: nobody serves the
        // pipe.
        if (sys == ENOENT || sys == ECONNREFUSED)
            fail_with(error, Cond::not_found, sys);
        else
            fail_with(error, cond_of(sys), sys);
        return kNoSocket;
    }
}

// Waits first, then reads; a ready socket that yields nothing goes round again. timeout_ms applies
// to each wait, not to the call as a whole. A closed peer comes back as IoResult::closed, not as a
// failure.
IoResult pipe_read(Socket socket, void* buffer, size_t size, int timeout_ms, size_t* count, OsError* error) {
    for (;;) {
        const WaitResult waited = wait_socket(socket, false, timeout_ms, error);
        if (waited == WaitResult::timed_out) {
            fail_with(error, Cond::timed_out, ETIMEDOUT);
            return IoResult::failed;
        }
        if (waited == WaitResult::failed)
            return IoResult::failed;
        const IoResult result = read_some(socket, buffer, size, count, error);
        if (result != IoResult::would_block)
            return result;
    }
}

// Writes before it waits, so a socket with room costs no wait. timeout_ms starts anew whenever the
// socket is full. On false, part of the data may already have gone out, and how much is not
// reported.
bool pipe_write(Socket socket, const void* data, size_t length, int timeout_ms, OsError* error) {
    const auto* from = static_cast<const uint8_t*>(data);
    while (length > 0) {
        size_t count = 0;
        switch (write_some(socket, from, length, &count, error)) {
        case IoResult::done:
            from += count;
            length -= count;
            continue;
        case IoResult::would_block: {
            const WaitResult waited = wait_socket(socket, true, timeout_ms, error);
            if (waited == WaitResult::timed_out)
                return fail_with(error, Cond::timed_out, ETIMEDOUT);
            if (waited == WaitResult::failed)
                return false;
            continue;
        }
        case IoResult::closed:
            return fail_with(error, Cond::broken, EPIPE);
        case IoResult::failed:
            return false;
        }
    }
    return true;
}

bool pipe_peer(Socket socket, PipePeer* peer, OsError* error) {
    if (test_fail("pipe_peer"))
        return fail_with(error, Cond::access_denied, EACCES);
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel records these credentials itself when the connection is made; the peer does not
    // send them. *peer is written only after this succeeds.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        set_last_error(error);
        return false;
    }
    peer->uid = credentials.uid;
    peer->gid = credentials.gid;
    peer->pid = credentials.pid;
    peer->user = user_name_of(credentials.uid, nullptr);
    return true;
}

}  // namespace Kolvane::plat
