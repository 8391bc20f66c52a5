// fault.h: faults of the host (SIGSEGV, SIGBUS, SIGILL, SIGFPE): their
// kinds and texts, the handlers that report a fault and end the process, and
// guards that turn a fault inside a call into outside code into a result.
#pragma once

// Outside a guard the handler writes the fault's text to stderr (and, once
// set_fault_log names one, appends a server-log entry to that file) with
// write(2) and leaves with _exit(3); it allocates nothing and takes no lock,
// so it is safe whatever the faulting thread was doing.  Inside a guard it
// jumps back (siglongjmp) to the guard, which returns the fault's kind.
// Handlers run on an alternate signal stack where the thread has one, so
// that a stack overflow can still be reported.
#include <cstddef>
#include <cstdint>
#include <csignal>

#include "platform/error.h"

namespace Kolvane::plat {

// Kinds of faults.  The values are the exception codes that the system's
// logs print in hexadecimal ("Exception number %X").
enum class FaultKind : uint32_t {
    none = 0,
    guard_page = 0x80000001,
    datatype_misalignment = 0x80000002,
    breakpoint = 0x80000003,
    single_step = 0x80000004,
    access_violation = 0xC0000005,
    in_page_error = 0xC0000006,
    illegal_instruction = 0xC000001D,
    noncontinuable_exception = 0xC0000025,
    invalid_disposition = 0xC0000026,
    array_bounds_exceeded = 0xC000008C,
    float_denormal_operand = 0xC000008D,
    float_divide_by_zero = 0xC000008E,
    float_inexact_result = 0xC000008F,
    float_invalid_operation = 0xC0000090,
    float_overflow = 0xC0000091,
    float_stack_check = 0xC0000092,
    float_underflow = 0xC0000093,
    integer_divide_by_zero = 0xC0000094,
    integer_overflow = 0xC0000095,
    privileged_instruction = 0xC0000096,
    stack_overflow = 0xC00000FD
};

// The kind of a caught signal: SIGSEGV is an access violation (a stack
// overflow when the address lies within 64 KiB below the faulting stack
// pointer), SIGBUS a datatype misalignment (BUS_ADRALN) or an in-page error,
// SIGILL an illegal (ILL_PRVOPC: privileged) instruction, SIGFPE by its
// si_code (integer or float divide by zero, overflow, underflow, inexact,
// invalid, subscript out of range = array bounds; an unknown code is a float
// invalid operation).  A signal sent by kill or raise is read the same way.
// info and context may be null.  Async-signal-safe.
FaultKind fault_kind_of(int signal, const siginfo_t* info, const void* context);

// The message template of a kind: one "%s" (the prefix) at its start, or
// null for a kind that has no message of its own.
const char* fault_text_template(FaultKind kind);

// The template of a kind without a message of its own: "%s" then "%X" for
// the code in hexadecimal.
const char* fault_generic_template();

// Fills the kind's template (the generic one when it has none) with prefix
// (null: "") and the code, into buffer (size bytes, terminated, cut to fit).
// -> the length written.  Async-signal-safe.
size_t format_fault_text(FaultKind kind, const char* prefix, char* buffer, size_t size);

// Installs the handlers of SIGSEGV, SIGBUS, SIGILL and SIGFPE (SA_SIGINFO |
// SA_ONSTACK) and gives the calling thread an alternate signal stack.  Later
// calls only give the calling thread its stack.  -> false with *error set
// when sigaction fails.  Program entry calls it; run_guarded calls it when
// nothing has yet.
bool install_fault_handlers(OsError* error);
bool fault_handlers_installed();

// Gives the calling thread an alternate signal stack when it has none (kept
// until the thread ends).  Threads that may run into stack overflow call it
// at their start.
void prepare_thread_for_faults();

// Outside a guard, the handler also appends entry_head (the computer's name
// and the program's tag up to the tab, as the server log starts its
// entries), a ctime()-style time of 25 characters and a tab, the text, and
// "\n\n" to the file at path (created 0640; a symbolic link in its place is
// never followed: the text then goes to stderr only).  null path: stderr
// only.  Both texts are copied; call in normal context (not from a handler).
void set_fault_log(const char* path, const char* entry_head);

// The handler itself: for a dispatcher that caught one of the four signals
// first and hands it on.  Never returns for a fault outside a guard.
void handle_fault_signal(int signal, siginfo_t* info, void* context);

// Runs body(argument); a fault inside it (on this thread) comes back as its
// kind, and FaultKind::none when body returned.  Guards nest.  The body must
// hold nothing that needs unwinding between the guard and a fault (objects
// with destructors, locks): the jump back skips them.  The signal mask is
// restored on the way back.
FaultKind run_guarded(void (*body)(void* argument), void* argument);

// The same for any callable.
template <typename Body>
FaultKind guarded(Body& body) {
    return run_guarded([](void* argument) { (*static_cast<Body*>(argument))(); }, &body);
}

// Whether the calling thread is inside a guard.
bool in_fault_guard();

// The exit code of a process that a fault ended.
inline constexpr int kFaultExitCode = 3;

}  // namespace Kolvane::plat
