// cleanups.h: the process's exit-cleanup list.  Modules that hold
// process-wide resources register their release with vtd__add_cleanup
// (qvapi.h); vtd__run_cleanups, installed with atexit, runs them newest first.
#pragma once

#include "qvapi.h"

namespace Kolvane {

// Called once each time the exit runner is installed (the first
// vtd__add_cleanup of the process, or the first after an explicit
// vtd__run_cleanups), before the new entry is linked.  The process-signal
// module sets it to its one-time signal set-up.  Null by default.  The hook
// runs without the list's lock held, so it may register cleanups itself.
using CleanupFirstUseHook = void (*)();
void CLEANUP_set_first_use_hook(CleanupFirstUseHook hook);

}  // namespace Kolvane

// Contract of the vtd__ routines (declared in qvapi.h):
// - vtd__add_cleanup (routine, argument) -> the new entry, linked at the head.
//   Entries come from the default pool; never null (a failed allocation
//   raises the pool's bad-allocation exception).
// - vtd__remove_cleanup (routine, argument): unlinks and frees the newest
//   entry with that routine and argument; nothing when there is none.
// - vtd__run_cleanups (): closes the message file, then takes the entries off
//   the head one at a time, frees each and calls its routine with its argument
//   (newest first), and clears the installed flag.  Routines run without the
//   list's lock held, so they may add or remove entries.
// All three are safe from any thread.
