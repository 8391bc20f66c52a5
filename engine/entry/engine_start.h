// engine_start.h: the engine's one start-up: every routine that the layers
// below leave to their callers is installed here, once per process and in
// a fixed order.  It stands at the top of the entry layer, above its
// levels, because it installs routines of each of them.
#pragma once

namespace Kolvane {

// Installs, in this order:
//   1. the engine's hooks in the common runtime (ENG_install_common_hooks);
//   2. the services table of the storage layer (ENG_install_engine_services:
//      reschedule point, in-process lock waits, deferred work; then the
//      shutdown data of the database lock, SHUTD_apply_lock_data);
//   3. the storage layer's partners above it: the sweep starter, stale-key
//      removal, the index level's key evaluator, blob comparison;
//   4. the character sets: the built-in routines under the conversions,
//      the external libraries, the plug-ins (PLUGIN_load_all), the
//      built-in functions' lookup;
//   5. the request layer: the optimizer, the executor's own routines, the
//      catalogue requests (reader, names, triggers, procedures), the
//      foreign-key partners, the shadow services, the checks of
//      catalogue rows and the array descriptions put-slice takes;
//   6. the access checks: the security classes behind the storage layer's
//      lookup and demand of access, and the BLR access-mask operation.
// The first call installs everything; every later call, from any thread,
// returns once the first has finished and changes nothing.  Needs no
// engine context and no scheduler, but a readable configuration (the
// plug-ins are looked for under its root); the server calls it before its first
// attach, and tests and fixtures call it instead of installing pieces.
void ENG_start_engine();

// Whether ENG_start_engine has finished.
bool ENG_engine_started();

}  // namespace Kolvane
