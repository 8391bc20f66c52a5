// process_signals.h: signals by number between the processes of the system
// (one named event per process and number) and, inside a process, queues of
// routines per signal number; numbers up to 23 are C-library signals
// dispatched by one common handler.
#pragma once

// Signal numbers in use: 1100 wakes a lock owner in another process, 666
// stops a window-less server; 8 is the floating-point signal.
//
// Posting reaches only processes whose events this process may open: the
// events are created mode 0660 in the 0770 run/obj/ folder, so only the same
// user or group can post.
#include <csignal>
#include <cstdint>

#include "platform/sync.h"

namespace Kolvane {

// The name of a process signal event; %u the process id, %d the number.
inline constexpr const char* SYNC_process_signal_format = "_quorvalex_process%u_signal%d";

// Numbers up to this one are C-library signals.
inline constexpr int SYNC_max_c_signal = 23;

// Events of other processes kept open by SYNC_post_process_signal.
inline constexpr int SYNC_signal_cache_size = 40;

// Signal numbers of the system.
inline constexpr int SYNC_signal_fpe = 8;
inline constexpr int SYNC_signal_lock_owner = 1100;
inline constexpr int SYNC_signal_shutdown = 666;

// Flags of a handler record.
inline constexpr int16_t SYNC_handler_c_library = 1;  // called with (signal, information, context)
inline constexpr int16_t SYNC_handler_stop = 2;       // a 1 from it ends the walk

// A queued routine: called with its argument; -> 1 when it handled the
// signal.
using SignalRoutine = int (*)(void* argument);
// A C-library handler (flag SYNC_handler_c_library).
using SignalCHandler = void (*)(int signal, siginfo_t* information, void* context);

// Converts between function pointer types through the generic void (*)(),
// for records that keep a C-library handler in their routine word; a
// pointer is only ever called as the type it was made from.
template <typename To, typename From>
To SYNC_function_cast(From routine) {
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(routine));
}

// The routine word of a C-library handler's record.
inline SignalRoutine SYNC_c_handler_routine(SignalCHandler handler) {
    return SYNC_function_cast<SignalRoutine>(handler);
}

// A handler record, from the default pool, on the process's queue (newest
// first).
struct SignalHandlerRecord {
    SignalHandlerRecord* next;
    int32_t signal;
    SignalRoutine routine;
    void* argument;
    int16_t flags;
};

// The event of (process, number): number 0 gives a new anonymous event;
// otherwise the named event is created (create true; manual reset as asked;
// an existing live one is opened as it is) or opened (create false).  ->
// the handle, null when it cannot be made or opened.
Kolvane::plat::SyncObject* SYNC_process_signal_event(bool create, bool manual_reset, uint32_t process_id,
                                                     int number);

// Sets the event of (process, number).  For this process the given handle
// (own_event) is set.  For another one the cache is searched: a hit is
// stamped and set; a miss opens the event by name, taking the place of the
// least recently used entry when the cache holds SYNC_signal_cache_size
// (that entry is closed), and sets it.  -> 0, or -1 when the event cannot
// be opened (no such process, or it waits on no such number) or set.
int SYNC_post_process_signal(uint32_t process_id, int number, Kolvane::plat::SyncObject* own_event);

// Queues routine for the signal (newest first).  For numbers 1..23 the
// common dispatcher is installed (sigaction, SA_SIGINFO) when the number has
// no routine yet, and a handler installed before it (other than the default,
// "ignore" and the dispatcher) is queued first as a C-library handler.
// Numbers above 23 only queue.  -> 0, -1 when the number cannot be caught
// (0, negative, SIGKILL, SIGSTOP) or the record cannot be had.
int SYNC_register_signal_handler(int signal, SignalRoutine routine, void* argument, int16_t flags);
int SYNC_register_signal_handler(int signal, SignalRoutine routine, void* argument);

// Puts a record on the queue.  -> the record, or null after logging
// "que_signal: out of memory".
SignalHandlerRecord* que_signal(int signal, SignalRoutine routine, void* argument, int16_t flags);

// Removes the records of the signal: every one when routine is null, else
// those with that routine and argument.  The dispatcher stays installed.
void SYNC_cancel_signal_handler(int signal, SignalRoutine routine, void* argument);

// While the inhibit count is above 0 a signal runs none of its routines.
// Enable never takes it below 0.
void SYNC_inhibit_signals();
void SYNC_enable_signals();

// Runs the routines of a signal as the dispatcher does: nothing for signal
// 0, none queued, or signals inhibited; else from the newest, C-library
// handlers with (signal, information, context), others with their argument,
// stopping after a SYNC_handler_stop routine that returns 1.  The subsystem
// that polls a number above 23 calls it itself.
void SYNC_dispatch_signal(int signal, siginfo_t* information, void* context);

// Once per process (again after the exit routine ran): registers the exit
// routine (vtd__add_cleanup), notes the process id, registers the
// floating-point handler for signal 8 with SYNC_handler_stop, and makes the
// process-wide object security.  Installed as the cleanup list's first-use
// hook, so the first vtd__add_cleanup of the process runs it.  The exit
// routine empties the queue, clears the counts and closes every cached event.
void SYNC_init_signals();

// Cancels, and registers again, the floating-point handler (it reports the
// signal as not handled, 0).
void SYNC_rearm_fpe_handler();
void SYNC_cancel_fpe_handler();

// ---- test hooks ----

struct SignalCacheEntry {
    uint32_t process_id;
    int32_t number;
    int32_t stamp;
};
// Copies up to max cache entries in their order; -> how many the cache holds.
int SYNC_signal_cache_for_tests(SignalCacheEntry* entries, int max);
// Closes every cached event and empties the cache.
void SYNC_clear_signal_cache();
// The inhibit count.
int SYNC_signal_inhibit_count();

}  // namespace Kolvane
