// service_session.h: the services manager's session of one service
// attachment, its output ring, attach and detach, and the routines through
// which a service thread reports output and errors to the session.
#pragma once

// Lifetime: SVC_connect makes a session; it is freed by whichever comes
// last of the client's detach (SVC_finish with kSvcDetached) and the end of
// its service thread (SVC_finish with kSvcFinished).  The session's flags
// change only under the services manager's lock, through the routines here.
//
// The output ring has one writer (the service thread) and one reader (the
// client's query).  Both wait on the ring's condition variable, never by
// spinning: a full ring blocks the writer until the reader takes bytes or the
// client detaches; an empty ring blocks the reader until bytes arrive, the
// service finishes or the reader's time limit passes.
//
// Secrets: the session's password hash counts as a password.  It is never
// logged or shown; it is handed to the service thread as the argument after
// "-PASSWORD", and every copy the session holds (the hash and the argument
// vector) is wiped when the session is freed.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi.h"

namespace Kolvane {

struct ServiceTableRow;

// Session flags.
inline constexpr uint16_t kSvcTimedOut = 2;   // the last output read ran out of time
inline constexpr uint16_t kSvcDetached = 8;   // the client detached
inline constexpr uint16_t kSvcFinished = 0x10;  // the service thread ended
inline constexpr uint16_t kSvcRunning = 0x20;   // a service was started and has not ended
inline constexpr uint16_t kSvcStarted = 0x40;   // the started event was signalled

// User rights: 0 for the service "anonymous", 1 for a user, 3 for SYSDBA.
inline constexpr uint16_t kSvcRightsUser = 1;
inline constexpr uint16_t kSvcRightsAdministrator = 2;  // the bit of SYSDBA

// The ring's positions run from 1 to kSvcRingSize; the ring holds at most
// kSvcRingSize - 1 bytes.
inline constexpr uint16_t kSvcRingSize = 1024;

// The output ring (one writer, one reader; see the top of the file).
class ServiceOutputRing {
public:
    ServiceOutputRing() = default;
    ServiceOutputRing(const ServiceOutputRing&) = delete;
    ServiceOutputRing& operator=(const ServiceOutputRing&) = delete;

    // Empties the ring for a new run (no writer or reader may be active).
    void reset();
    // Stores byte, waiting while the ring is full -> false, the byte
    // dropped, once the ring is closed for writing (the client detached).
    bool put(uint8_t byte);
    // Takes up to count bytes into buffer.  line: a newline ends the read,
    // stored as a blank and counted.  Waits while the ring is empty and the
    // writer has not finished, at most time_limit seconds (0: no limit).
    // -> the bytes taken; *timed_out tells whether the limit ended it.
    uint16_t read(uint8_t* buffer, uint16_t count, bool line, uint32_t time_limit, bool* timed_out);
    // The writer ended: a waiting reader returns with what there is.
    void finish_writing();
    // The reader went away: a waiting writer stops, later bytes are dropped.
    void close_writing();
    // Whether bytes wait to be read.
    bool has_data();

private:
    static uint16_t next(uint16_t position) { return static_cast<uint16_t>(position % kSvcRingSize + 1); }
    bool empty() const { return next(write_) == read_; }
    bool full() const { return next(next(write_)) == read_; }

    std::mutex mutex_;
    std::condition_variable changed_;
    uint16_t read_ = 1;
    uint16_t write_ = kSvcRingSize;
    bool writer_done_ = true;  // no writer until a run starts
    bool closed_ = false;
    uint8_t buffer_[kSvcRingSize + 1] = {};
};

using ServiceThreadRoutine = int (*)(struct ServiceSession* session);

struct ServiceSession {
    bool thread_running = false;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {STATUS_ARG_CODE, 0, STATUS_ARG_END};
    ServiceOutputRing ring;
    // The arguments of the run after element 0 (the routine, not text).
    std::vector<std::string> arguments;
    // The started event: signalled once the service has read its
    // arguments, or failed, or finished.
    std::mutex started_mutex;
    std::condition_variable started_event;
    bool started_signalled = false;
    const ServiceTableRow* row = nullptr;          // the row attached to
    const ServiceTableRow* running_row = nullptr;  // the row of the run
    uint16_t flags = 0;
    uint16_t rights = 0;
    uint8_t version = 0;
    uint8_t shutdown_request = 0;
    std::string user_name;
    std::string password_hash;
    // From attach: the row's switches and the block's command line, as
    // arguments (a text in 255 bytes stays one argument).
    std::vector<std::string> command_line;
    // Texts the session's status vector points at (kept while it lives).
    std::deque<std::string> saved_texts;
};

// Adds flag (kSvcDetached or kSvcFinished; other values do nothing) under
// the services manager's lock; frees the session once it carries both.
void SVC_finish(ServiceSession* session, uint16_t flag);

// Queues text (cut at 1000 bytes) or one byte; nothing once detached.
void SVC_print_text(ServiceSession* session, const std::string& text);
void SVC_put_byte(ServiceSession* session, uint8_t byte);

// Signals the started event (once per run).
void SVC_signal_started(ServiceSession* session);

// Posts {code, arguments} into the session's status vector: it replaces
// a vector without errors, is dropped when the same error is there, else
// goes after the errors and before the warnings when it fits.  String
// arguments are copied into the session.
struct ServiceStatusArgument {
    int kind;  // STATUS_ARG_STRING, STATUS_ARG_NUMBER or STATUS_ARG_UNIX; others are skipped
    std::string text;
    QEL_STATUS number;
};
void SVC_post_status(ServiceSession* session, QEL_STATUS code, const std::vector<ServiceStatusArgument>& arguments);

// Copies an engine call's failed vector into the session's when the session
// holds no error yet (its texts copied into the session).
void SVC_post_vector(ServiceSession* session, const QEL_STATUS* vector);

// Reads output from the ring (mode 1: a line) for at most time_limit
// seconds (0: none) -> the bytes read; sets or clears kSvcTimedOut.
uint16_t SVC_read_output(ServiceSession* session, uint8_t* buffer, uint16_t count, int mode, uint32_t time_limit);

// The routine that stops the server process (null: none).
using ServiceShutdownRoutine = void (*)(void* argument);
void SVC_set_shutdown_callback(ServiceShutdownRoutine routine, void* argument);
// Purges every attachment, then calls the shutdown routine (or exits the
// process with 0 when none is registered).
[[noreturn]] void SVC_run_shutdown();

// The routine through which the query takes the server off line (true) or
// back on line (false): the dispatcher's shutting-down flag.
using ServiceOfflineRoutine = void (*)(bool offline);
void SVC_set_offline_routine(ServiceOfflineRoutine routine);
void SVC_set_offline(bool offline);

// The process-wide lock of session flags (start and finish).
std::mutex& SVC_lock();

}  // namespace Kolvane
