// host_process.h: the HOST_ queries about the process and its user, and the
// process-wide settings that the legacy configuration file applies to the
// running server.
#pragma once

#include <cstdint>

namespace Kolvane {

// Size of the name buffer HOST_os_user fills.
inline constexpr int HOST_user_name_size = 128;

// The user the process runs as.  name (HOST_user_name_size bytes) gets the
// user name upper-cased, cut to 127 characters ("" when it cannot be had);
// *user_id and *group_id are 0 when the name is "ROOT" or "ADMINISTRATOR" (in
// any case), else -1.  project and organisation (when given) are set to "",
// *node to 0.  Any output may be null.  -> whether the process is the
// administrator (effective user id 0).
bool HOST_os_user(char* name, int32_t* user_id, int32_t* group_id, char* project, char* organisation,
                  int32_t* node);

// The id of a named user or group: this platform resolves no name, so every
// name, known or not, answers 0.  The answer grants nothing: callers that
// decide administrator rights use HOST_os_user, never this id.
int32_t HOST_uid_of_user(const char* name);

// -> 1 when a process of this id exists (signal 0 reaches it, or is refused
// for lack of permission), else 0; ids of 0 and below name no single process
// and give 0.
int HOST_process_exists(int64_t pid);

// -> true: the branches written for Windows NT are the ones this platform
// takes.
bool HOST_is_windows_nt();

// How every named object of the system (shared areas, sockets, object files)
// is created: mode 0660, the server's user and group full access, nobody
// else; inheritable by programs the process starts.  Made once.
struct SharedSecurity {
    unsigned mode;
    bool inheritable;
};
const SharedSecurity& HOST_shared_security();

// Applies one legacy setting to the running process.
// - code 4: the engine's default number of cache buffers, through the hook
//   installed with CONF_set_legacy_hooks; *value is clamped in place to
//   50..65535 (read as unsigned), with or without a hook.
// - code 5: the priority: 2 high (nice -10), anything else normal (nice 0), for
//   the calling thread and the threads it starts afterwards; a refusal logs
//   "Unable to set process priority.".
// - codes 7 and 8 (working set minimum and maximum in kilobytes): this
//   platform has no working-set control; the values are kept, nothing is
//   applied or logged.
// - any other code: nothing (those settings are read by their users).
void HOST_apply_process_setting(int code, int32_t* value, int32_t* maximum);

// The nice values of the two priority classes.
inline constexpr int HOST_high_priority_nice = -10;
inline constexpr int HOST_normal_priority_nice = 0;

}  // namespace Kolvane
