// engine_context.h: entering and leaving the engine context of a call, and
// the reschedule point at which a thread inside the engine gives the
// scheduler up when its quantum is spent.
#pragma once

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// The quantum of a thread that is not raised by the priority thread; a
// raised one gets THR_priority_boost() times it (at most INT16_MAX).
inline constexpr int16_t kDefaultQuantum = 100;

// Sets up context (the caller zero-fills it first): empty in-use lists, no
// status vector, an empty string area; pushes it as the thread's current
// context with the engine kind.
void ENG_enter_context(EngineContext* context);

// For the thread's current context, which must be an engine context (else
// nothing happens): leaves every critical section still recorded in its
// first in-use list, empties the other two lists, and pops it.  The texts
// its status vector points at in the context's own string area die with the
// context: the entry point copies them out first (ERRS_export_strings).
void ENG_leave_context();

// Enters a context for the guard's lifetime and leaves it on every way out
// of the scope, exceptions included.
class EngineContextGuard {
public:
    explicit EngineContextGuard(EngineContext* context) { ENG_enter_context(context); }
    ~EngineContextGuard() { ENG_leave_context(); }
    EngineContextGuard(const EngineContextGuard&) = delete;
    EngineContextGuard& operator=(const EngineContextGuard&) = delete;
};

// The voluntary hand-over of the engine, called inside the scheduler when
// the context's quantum has run out.
//   - With a non-zero inhibit count: nothing, false.
//   - Gives the engine up for a turn: SCH_yield_engine, or with
//     ENG_context_sleep leave the scheduler, sleep 1 ms and enter again.
//   - With an attachment: a shut attachment of a shut database stops with
//     `shutdown`; a raised, not disabled cancel stops with `cancelled` unless
//     the current request is uncancellable or system (REQ_flag_uncancellable,
//     REQ_flag_system) or the transaction is the database's system
//     transaction; the cancel flag is cleared when it stops.
//   - Stopping with raise set drops the thread's page latches and throws
//     Kolvane::status_exception after posting the code (ERRS_post_error);
//     without it the context's vector becomes {1, code, 0} and the result is
//     true.
//   - Otherwise a quantum below 1 is reloaded (new_quantum when non-zero,
//     else kDefaultQuantum, times THR_priority_boost() when the thread
//     is raised) and the result is false.
bool ENG_reschedule_point(EngineContext* context, int16_t new_quantum, bool raise);

// Installs the entry layer's services for the storage layer below
// (engine/shared/base/engine_services.h): the reschedule point above, the
// in-process lock waits of wait_queue.h and the DEFER_ routines of
// deferred_work.h.  Engine start-up (engine_start.h) calls it; calling it
// again changes nothing.
void ENG_install_engine_services();

}  // namespace Kolvane
