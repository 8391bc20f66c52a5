// window.h: windows as message queues that other processes can reach:
// classes, create and destroy, find by class and title, post, send (which
// waits for the answer), and the message loop of the thread that owns them.
#pragma once

// A window is owned by the thread that made it.  Each window is a Unix
// datagram socket run/win/<pid>.<serial> (mode 0660, in the 0770 run
// folder); every message, from this process or another, arrives there as
// one datagram.  A window's handle is the 64-bit {pid << 32 | serial}; 0 is
// no window.  run/win/by-name/<class>.<title> (names made file-safe) holds
// the handle of the live window of that class and title, under the liveness
// rule of the named objects: the owner keeps a shared flock on it, so one
// left by a dead process reads as absent.
//
// Trust: a datagram is taken only when the kernel's credentials of its
// sender (SCM_CREDENTIALS) name this process's own effective user or root;
// any other is dropped unread and counted (refused_message_count).  So a
// local process of another user, even one the file mode lets in through the
// group, cannot post or send a command.
//
// Datagram (native byte order; 144 bytes):
// | offset | size | field                                                 |
// |--------|------|-------------------------------------------------------|
// | 0      | 4    | magic 0x4E49574B ("KWIN")                             |
// | 4      | 4    | kind: 1 post, 2 send, 3 reply                         |
// | 8      | 4    | serial of the target window (reply: 0)                |
// | 12     | 4    | message                                               |
// | 16     | 8    | wparam                                                |
// | 24     | 8    | lparam                                                |
// | 32     | 8    | send id (send and reply), else 0                      |
// | 40     | 8    | result (reply), else 0                                |
// | 48     | 96   | the sender's reply socket path (send), NUL-terminated |
// A send with data (kind 4) carries its bytes right after these 144, and
// its lparam is the block's data word.
#include <cstdint>

#include "platform/error.h"

namespace Kolvane::plat::win {

using Window = uint64_t;

// The first message number free for a program's own messages; user + 1 is
// 1025.
inline constexpr uint32_t kMsgUser = 1024;

// The messages the layer and its callers share.
enum : uint32_t {
    kMsgCreate = 1,            // given to the procedure by create_window, before it returns
    kMsgDestroy = 2,           // the window is going: its procedure's last message
    kMsgClose = 16,            // asked to close
    kMsgQueryEndSession = 17,  // the session is ending: nonzero agrees
    kMsgCopyData = 74,         // a block of bytes (send_data): lparam the CopyData's address
    kMsgQuit = 18,             // ends the message loop; wparam the code (never dispatched)
    kMsgQueryOpen = 19,        // the minimised window is to be restored: nonzero agrees
    kMsgEndSession = 22,       // the session ends (wparam nonzero) or goes on
    kMsgCommand = 273,         // a command: wparam its number, lparam its argument
    kMsgSysCommand = 274,      // a command of the window's system menu
    kMsgDeviceChange = 537,    // a device event: wparam the event, lparam its data
};

// The procedure of a window class: -> the message's result.  context is
// the one given to create_window.
using WindowProc = int64_t (*)(Window window, uint32_t message, uint64_t wparam, int64_t lparam, void* context);

// Registers a class by name; registering a name again replaces its
// procedure.  -> false with *error set (Cond::invalid for an empty name).
// Test hook: KO_PLATFORM_FAIL=window_class fails it (Cond::access_denied).
bool register_class(const char* class_name, WindowProc proc, OsError* error);

// Makes a window of a registered class on the calling thread, which then
// owns it and receives its messages.  The procedure gets kMsgCreate before
// the call returns.  The by-name entry is written when no live window of
// the class and title has one.  -> the handle, or 0 with *error set
// (Cond::not_found for a class never registered).
Window create_window(const char* class_name, const char* title, void* context, OsError* error);

// Gives the procedure kMsgDestroy, then removes the window's socket and
// by-name entry.  Only the owning thread may destroy.  Messages still queued
// for it are dropped.  -> false for a window this thread does not own.
bool destroy_window(Window window);

// The live window of the class and title, or 0.
Window find_window(const char* class_name, const char* title);

// Queues a message for the window without waiting.  -> false with *error
// set (Cond::not_found when the window is gone, Cond::busy when its queue is
// full).
bool post_message(Window window, uint32_t message, uint64_t wparam, int64_t lparam, OsError* error);

// Hands the message to the window's procedure and waits for its result.  A
// window of the calling thread is served at once.  While it waits, sends to
// the calling thread's own windows are served (so two windows may answer
// each other inside one send); posts are kept for its message loop.
// timeout_ms < 0 waits as long as the target's process lives.  -> false
// with *error set (Cond::not_found: the window or its process is gone,
// Cond::timed_out).
bool send_message(Window window, uint32_t message, uint64_t wparam, int64_t lparam, int64_t* result, int timeout_ms,
                  OsError* error);

// What a procedure gets with kMsgCopyData: the sender's word and a copy of
// its bytes, valid until the procedure returns.
struct CopyData {
    uint64_t word = 0;
    uint32_t size = 0;
    const void* bytes = nullptr;
};

// The most bytes one send_data carries.
inline constexpr uint32_t kMaxCopyDataBytes = 65535;

// As send_message with kMsgCopyData, carrying a copy of size bytes and the
// word to the window's procedure (lparam the address of a CopyData).  The
// receiver checks the sender's credentials as for every message.  -> false
// with *error set as send_message does, and Cond::invalid for more than
// kMaxCopyDataBytes.
bool send_data(Window window, uint64_t wparam, uint64_t word, const void* bytes, uint32_t size, int64_t* result,
               int timeout_ms, OsError* error);

// A message taken from the calling thread's queue.
struct Message {
    Window window = 0;
    uint32_t message = 0;
    uint64_t wparam = 0;
    int64_t lparam = 0;
    uint32_t sender_uid = 0;  // the user of the process that posted it
    int32_t sender_pid = 0;   // and that process, both from the kernel's credentials
};

// Waits for the next message of the calling thread's windows (a posted
// one, or a send, which is served here and not returned).  -> false when it
// is kMsgQuit (*message then holds it, wparam the code) or the thread has
// no window left and nothing queued.
bool get_message(Message* message);

// Hands a message taken by get_message to its window's procedure.  -> its
// result; 0 for a window that is gone.
int64_t dispatch_message(const Message& message);

// The user of the process whose message the calling thread's procedure
// is handling now (a served send, or a post being dispatched); this
// process's effective user for a call made inside the process.
uint32_t current_sender_uid();
// The process of that message, from the same credentials (never from the
// message's words); this process for a call made inside the process.
int32_t current_sender_pid();

// Makes the calling thread's get_message return false with this code.
void post_quit_message(int code);

// The default answer to a message no procedure cares for.
int64_t default_window_proc(Window window, uint32_t message, uint64_t wparam, int64_t lparam);

// The process of a window handle.
inline int32_t window_process(Window window) { return static_cast<int32_t>(window >> 32); }

// Whether a sender of this user id may reach windows of a process running
// as own_uid: the same user, or root.
bool peer_may_post(uint32_t peer_uid, uint32_t own_uid);

// Datagrams this process dropped because their sender was not allowed.
uint64_t refused_message_count();

}  // namespace Kolvane::plat::win
