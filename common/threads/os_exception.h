// os_exception.h: the report of an operating-system exception that code in
// normal context caught (a fault guard that came back with a kind): the
// server log entry and the end of the process with exit code 3.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fault.h"

namespace Kolvane {

// The exit code after an operating-system exception was logged.
inline constexpr int SYNC_os_exception_exit_code = 3;

// Reports exception `code` (a plat::FaultKind value or any other number)
// with prefix (null: empty) in place of the message's "%s":
// - a kind with a message, or an unknown code while the thread has no error
//   posted: enters the engine scheduler unless the thread holds it, writes
//   the message to the server log and exits with code 3 (plat process exit);
// - stack overflow: posts the engine error exception_stack_overflow through
//   the installed hook, which raises it (without a hook
//   Kolvane::status_exception(exception_stack_overflow) is thrown); -1 if the
//   hook returns;
// - guard page, breakpoint, single step, in-page error, illegal instruction,
//   non-continuable exception, invalid disposition, privileged instruction:
//   nothing is logged, -> 0;
// - an unknown code while the thread's status vector holds an error: -> 0.
// Never call it from a signal handler (the fault handler writes its own
// report).
int SYNC_describe_os_exception(uint32_t code, const char* prefix);

// The message SYNC_describe_os_exception would log; empty for a code that
// logs nothing (the unknown code's text otherwise).
std::string SYNC_os_exception_text(uint32_t code, const char* prefix);

// Hooks of the engine: post_stack_overflow posts and raises the engine error
// exception_stack_overflow; thread_has_error tells whether the calling
// thread's status vector already holds an error.  Null restores the default
// (throw / no error).
void SYNC_set_os_exception_hooks(void (*post_stack_overflow)(), bool (*thread_has_error)());

// Points the fault handler's report (plat::set_fault_log) at the server log
// ("kolvane.log" in the root directory), with the entry head of the server
// log: the computer's name and " (Server)".  Call once the root directory is
// known (it reads the configuration), in normal context.
void SYNC_enable_fault_log();

}  // namespace Kolvane
