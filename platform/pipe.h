// pipe.h: named pipes of this machine as Unix stream sockets: the server's
// instances (a listening socket per pipe name), the client's open with its
// wait for a free instance, reads and writes with a deadline, and the user
// of the process at the other end.
#pragma once

// A pipe name is "\\host\pipe\<path>" ("/" accepted for "\").  The host must
// be "." or this computer's name (case-blind); pipes to other machines do
// not exist here.  <path> becomes the socket run/pipe/<path> under the
// platform root, its parts folders made with mode 0770; a part that is empty,
// "." or ".." is refused, so a name never leaves run/pipe/.  Sockets are made
// with mode 0660, non-blocking and closed on exec.  The peer's identity is
// read from the socket (the credentials the kernel recorded when the peer
// connected), never taken from anything the peer says.
//
// Test hooks (KO_PLATFORM_FAIL): "pipe_listen", "pipe_open", "pipe_peer"
// make those calls fail.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/net.h"

namespace Kolvane::plat {

// The socket path of a pipe name -> empty with *error set: Cond::not_supported
// for another host, Cond::invalid for a name of another form or with a bad
// part.  The folders are not made.
std::string pipe_path(const std::string& name, OsError* error);

// Server side: makes the pipe's listening socket (its folders made first).
// A socket left at the path by a process that ended is replaced; one that a
// live server listens on is not (Cond::exists).  -> the socket, or kNoSocket.
Socket pipe_listen(const std::string& name, int backlog, OsError* error);

// Takes the next client of a listening socket without waiting -> the
// connected socket, or kNoSocket (Cond::busy when none is waiting).
Socket pipe_accept(Socket listener, OsError* error);

// Waits up to timeout_ms (below 0: without limit) for a client and takes it
// -> the socket, or kNoSocket (Cond::timed_out when none came).
Socket pipe_accept_wait(Socket listener, int timeout_ms, OsError* error);

// Removes the socket file of a pipe name (its server closes it); nothing
// when there is none.
void pipe_remove(const std::string& name);

// Client side: opens the pipe; while every instance is busy (the server's
// queue of clients is full), waits up to busy_wait_ms in all for one.
// Cond::not_found when no server has the pipe.  -> the socket, or kNoSocket.
Socket pipe_open(const std::string& name, int busy_wait_ms, OsError* error);

// Reads what is there, waiting up to timeout_ms (below 0: without limit) for
// the first byte -> IoResult::done with *count, closed at the peer's end,
// failed (Cond::timed_out past the wait).
IoResult pipe_read(Socket socket, void* buffer, size_t size, int timeout_ms, size_t* count, OsError* error);

// Writes every byte, waiting up to timeout_ms for each step of progress ->
// false with *error set (Cond::timed_out when the reader took nothing).
bool pipe_write(Socket socket, const void* data, size_t length, int timeout_ms, OsError* error);

// The process at the other end of a connected socket.
struct PipePeer {
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t pid = 0;
    std::string user;  // from the user database; empty when the uid has no entry
};
bool pipe_peer(Socket socket, PipePeer* peer, OsError* error);

}  // namespace Kolvane::plat
