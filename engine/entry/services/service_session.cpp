// service_session.cpp: service sessions, attach and detach, the output
// ring and the reports of service threads.
#include "engine/entry/services/service_session.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/errors/exceptions.h"
#include "common/errors/status_vector.h"
#include "common/memory/wipe.h"
#include "engine/entry/attach/drop_database.h"

namespace Kolvane {

// ---- the output ring ----

void ServiceOutputRing::reset() {
    std::lock_guard lock(mutex_);
    // read_ is the slot to be read next and write_ the slot written last. put steps before it
    // stores, so next must lead from kSvcRingSize to 1 for the first byte to land where the reader
    // starts.
    read_ = 1;
    write_ = kSvcRingSize;
    writer_done_ = false;
    closed_ = false;
}

// Waits while the ring is full, which holds a service back to the pace of its client. False means
// that the ring is closed and the byte was dropped.
bool ServiceOutputRing::put(uint8_t byte) {
    std::unique_lock lock(mutex_);
    // A closed ring ends the wait even when full; otherwise a service thread whose client has
    // detached would wait for ever.
    changed_.wait(lock, [this] { return closed_ || !full(); });
    if (closed_)
        return false;
    write_ = next(write_);
    buffer_[write_] = byte;
    // Readers and writers wait on the same condition variable, so all are woken and each tests its
    // own condition.
    changed_.notify_all();
    return true;
}

// Returns when count bytes are taken, a line ends, the writer has finished or the time runs out;
// fewer bytes than asked for do not end the wait by themselves.
uint16_t ServiceOutputRing::read(uint8_t* buffer, uint16_t count, bool line, uint32_t time_limit, bool* timed_out) {
    // Fixed once, so the limit covers the whole call and does not start again with each batch of
    // bytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit);
    std::unique_lock lock(mutex_);
    *timed_out = false;
    uint16_t taken = 0;
    while (taken < count) {
        // The end of writing also ends the wait, but bytes still in the ring are taken first.
        const auto ready = [this] { return !empty() || writer_done_; };
        if (time_limit) {
            if (!changed_.wait_until(lock, deadline, ready)) {
                *timed_out = true;
                // Bytes taken before the time ran out are still returned.
                break;
            }
        } else {
            changed_.wait(lock, ready);
        }
        if (empty())
            break;  // the writer finished
        while (!empty() && taken < count) {
            uint8_t byte = buffer_[read_];
            read_ = next(read_);
            // In line mode the newline is handed over as a blank and counted: "ab\ncd" gives "ab "
            // and 3, and "cd" stays for the next read.
            const bool end_of_line = line && byte == '\n';
            buffer[taken++] = end_of_line ? ' ' : byte;
            if (end_of_line) {
                changed_.notify_all();
                return taken;
            }
        }
        // Must come before the next wait: a writer blocked on the full ring would otherwise sleep
        // on while this reader waits for its bytes.
        changed_.notify_all();
    }
    return taken;
}

void ServiceOutputRing::finish_writing() {
    // Only marks the end; what the ring still holds can be read afterwards.
    std::lock_guard lock(mutex_);
    writer_done_ = true;
    changed_.notify_all();
}

void ServiceOutputRing::close_writing() {
    // Meant for a reader that has gone: blocked and later calls of put return false.
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool ServiceOutputRing::has_data() {
    std::lock_guard lock(mutex_);
    return !empty();
}

namespace {

// Atomic because they may be set and called on different threads without a lock.
std::atomic<ServiceShutdownRoutine> g_shutdown_routine{nullptr};
std::atomic<void*> g_shutdown_argument{nullptr};
std::atomic<ServiceOfflineRoutine> g_offline_routine{nullptr};

// The limit of one formatted report.
constexpr size_t kPrintLimit = 1000;

void free_session(ServiceSession* session) {
    // Password hash and arguments are overwritten before the memory is given back, as the strings'
    // destructors do not clear it.
    MEM_wipe(session->password_hash.data(), session->password_hash.size());
    for (std::string& argument : session->arguments)
        MEM_wipe(argument.data(), argument.size());
    for (std::string& argument : session->command_line)
        MEM_wipe(argument.data(), argument.size());
    delete session;
}

}  // namespace

// Guards the flags, the status vector and the saved texts of sessions. It is not recursive, so
// functions here that take it must not be called with it held.
std::mutex& SVC_lock() {
    static std::mutex lock;
    return lock;
}

// The detaching client and the ending thread each report with their own flag, and the later of the
// two frees the session. The caller must not touch the session afterwards; other flag values do
// nothing.
void SVC_finish(ServiceSession* session, uint16_t flag) {
    if (flag != kSvcDetached && flag != kSvcFinished)
        return;
    // The ring and the started event are told first: once the flag is set
    // the other party may free the session.
    if (flag == kSvcDetached) {
        session->ring.close_writing();
    } else {
        session->ring.finish_writing();
        // Wakes a client still waiting for the start when the service ended without signalling it.
        SVC_signal_started(session);
    }
    bool free_now = false;
    {
        std::lock_guard lock(SVC_lock());
        session->flags |= flag;
        // A session without a running thread goes at its detach.
        const bool thread_done = (session->flags & kSvcFinished) || !session->thread_running;
        // If the thread ends first, the session stays for its client and is freed at the detach;
        // if the client detaches first, the running thread frees it when it finishes. Testing
        // under the lock lets only one of them see both conditions met.
        if ((session->flags & kSvcDetached) && thread_done) {
            free_now = true;
        } else if (flag == kSvcFinished) {
            session->thread_running = false;
            session->flags &= static_cast<uint16_t>(~kSvcRunning);
        }
    }
    if (free_now)
        free_session(session);
}

void SVC_print_text(ServiceSession* session, const std::string& text) {
    // Longer text is cut without notice: of 1200 bytes the first 1000 are sent. A closed ring ends
    // the loop early.
    const size_t length = text.size() < kPrintLimit ? text.size() : kPrintLimit;
    for (size_t i = 0; i < length; ++i)
        if (!session->ring.put(static_cast<uint8_t>(text[i])))
            return;
}

void SVC_put_byte(ServiceSession* session, uint8_t byte) { session->ring.put(byte); }

void SVC_signal_started(ServiceSession* session) {
    {
        std::lock_guard lock(SVC_lock());
        session->flags |= kSvcStarted;
    }
    // The two locks are taken one after the other, never nested. Setting the mark under
    // started_mutex keeps a waiter from missing the signal between its test and its wait.
    std::lock_guard lock(session->started_mutex);
    session->started_signalled = true;
    session->started_event.notify_all();
}

// Adds one error with its arguments behind the errors already posted and ahead of any warnings; an
// error code that is there already is not added twice.
void SVC_post_status(ServiceSession* session, QEL_STATUS code, const std::vector<ServiceStatusArgument>& arguments) {
    std::lock_guard lock(SVC_lock());
    std::vector<QEL_STATUS> words;
    for (const ServiceStatusArgument& argument : arguments) {
        if (words.size() >= 10)
            break;  // five arguments at most
        if (argument.kind == STATUS_ARG_STRING) {
            // The vector keeps only a pointer to the text, so saved_texts must hold its strings in
            // place as it grows and for as long as the vector is used.
            session->saved_texts.push_back(argument.text);
            words.push_back(STATUS_ARG_STRING);
            words.push_back(STATUS_word(session->saved_texts.back().c_str()));
        } else if (argument.kind == STATUS_ARG_NUMBER || argument.kind == STATUS_ARG_UNIX) {
            words.push_back(argument.kind);
            words.push_back(argument.number);
        }
    }
    QEL_STATUS* vector = session->status;
    // A zero code counts as empty unless a warning follows it, since overwriting would lose that
    // warning.
    const bool empty = vector[0] != STATUS_ARG_CODE || (vector[1] == 0 && vector[2] != STATUS_ARG_WARNING);
    if (empty) {
        size_t n = 0;
        vector[n++] = STATUS_ARG_CODE;
        vector[n++] = code;
        for (QEL_STATUS word : words)
            vector[n++] = word;
        vector[n] = STATUS_ARG_END;
        return;
    }
    // The errors there end where the end or the first warning stands.
    int end = 0;
    for (; end + 1 < QEL_STATUS_LENGTH && vector[end] != STATUS_ARG_END && vector[end] != STATUS_ARG_WARNING;
         end += vector[end] == STATUS_ARG_COUNTED ? 3 : 2) {
        if (vector[end] == STATUS_ARG_CODE && vector[end + 1] == code)
            return;  // the same error is there
    }
    int tail = end;
    while (tail < QEL_STATUS_LENGTH && vector[tail] != STATUS_ARG_END)
        tail += 2;
    // The code pair plus two words for each argument: an error with one string adds 4.
    const int added = 2 + static_cast<int>(words.size());
    if (tail + added >= QEL_STATUS_LENGTH)
        return;  // no room: the error is dropped
    // Moves the warnings and the end mark up to open the gap. Adding B to {code, A, end} has end
    // and tail at 2 and added 2, so the end mark goes to 4 and B takes 2 and 3.
    std::memmove(vector + end + added, vector + end, sizeof(QEL_STATUS) * static_cast<size_t>(tail - end + 1));
    vector[end] = STATUS_ARG_CODE;
    vector[end + 1] = code;
    for (size_t k = 0; k < words.size(); ++k)
        vector[end + 2 + static_cast<int>(k)] = words[k];
}

void SVC_post_vector(ServiceSession* session, const QEL_STATUS* vector) {
    std::lock_guard lock(SVC_lock());
    // The first error is kept: unlike SVC_post_status, this neither adds to an error already
    // posted nor copies a vector without one.
    if (session->status[1] != 0 || vector[1] == 0)
        return;
    QEL_STATUS words[QEL_STATUS_LENGTH] = {};
    int n = 0;
    for (int i = 0; i + 1 < QEL_STATUS_LENGTH && vector[i] != STATUS_ARG_END;) {
        const QEL_STATUS kind = vector[i];
        // A counted text takes three words {kind, length, pointer} and is stored as a string of
        // two, so the copy never grows longer than its source.
        const int width = kind == STATUS_ARG_COUNTED ? 3 : 2;
        if (i + width >= QEL_STATUS_LENGTH)
            break;
        if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT || kind == STATUS_ARG_COUNTED) {
            const char* text = reinterpret_cast<const char*>(vector[i + width - 1]);
            // Texts are copied because the session's vector may be read after the poster's own
            // strings are gone.
            session->saved_texts.push_back(kind == STATUS_ARG_COUNTED
                                               ? std::string(text, static_cast<size_t>(vector[i + 1]))
                                               : std::string(text ? text : ""));
            words[n++] = STATUS_ARG_STRING;
            words[n++] = STATUS_word(session->saved_texts.back().c_str());
        } else {
            words[n++] = kind;
            words[n++] = vector[i + 1];
        }
        i += width;
    }
    std::memcpy(session->status, words, sizeof words);
}

uint16_t SVC_read_output(ServiceSession* session, uint8_t* buffer, uint16_t count, int mode, uint32_t time_limit) {
    bool timed_out = false;
    // Called without SVC_lock, since the read can wait long and the service thread needs that lock
    // to finish.
    const uint16_t taken = session->ring.read(buffer, count, mode == 1, time_limit, &timed_out);
    std::lock_guard lock(SVC_lock());
    // Set or cleared by every read, so the flag tells only about the latest one.
    if (timed_out)
        session->flags |= kSvcTimedOut;
    else
        session->flags &= static_cast<uint16_t>(~kSvcTimedOut);
    return taken;
}

void SVC_set_shutdown_callback(ServiceShutdownRoutine routine, void* argument) {
    // The argument is stored first, so a thread that sees a newly set routine also finds its
    // argument.
    g_shutdown_argument.store(argument);
    g_shutdown_routine.store(routine);
}

void SVC_run_shutdown() {
    // Attachments are closed while the process is still whole, then the routine runs, then the
    // process exits with code 0; this function does not return.
    ENG_purge_all_attachments();
    if (ServiceShutdownRoutine routine = g_shutdown_routine.load())
        routine(g_shutdown_argument.load());
    std::exit(0);
}

void SVC_set_offline_routine(ServiceOfflineRoutine routine) { g_offline_routine.store(routine); }

void SVC_set_offline(bool offline) {
    // Loaded once, so the pointer tested is the one called; without a routine nothing happens.
    if (ServiceOfflineRoutine routine = g_offline_routine.load())
        routine(offline);
}

}  // namespace Kolvane
