// service.h: programs run as services without a daemon: a folder per service
// under the platform root holds its configuration, its last status and, while
// it runs, the socket its controls come through.
#pragma once

// services/<name>/ (mode 0770):
//   config   text lines "key = value": image (absolute path of the program),
//            arguments (blank-separated), account (the user it runs as)
//   status   one line "state check_point wait_hint exit_code pid", replaced
//            by rename at every report, so a reader sees a whole line
//   history  the same lines appended, one per report, in order (the record
//            of every status a service went through)
//   control  a Unix stream socket (mode 0660) while the dispatcher runs: a
//            client writes a 4-byte control code (native order) and reads a
//            1-byte answer (1 taken, 0 refused).  A control is taken only from
//            a peer of the service's own user or root (SO_PEERCRED).
//
// A start runs the image in a new session (double fork) with the variable
// KO_SERVICE_NAME set to the service's name; the dispatcher refuses to run
// in a process started any other way.  A status whose process has died reads
// as stopped.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace Kolvane::plat::service {

enum class State : uint32_t {
    stopped = 1,
    start_pending = 2,
    stop_pending = 3,
    running = 4,
};

// Control codes (128..255 are the program's own).
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;

struct Status {
    State state = State::stopped;
    uint32_t check_point = 0;
    uint32_t wait_hint_ms = 0;
    uint32_t exit_code = 0;
    long pid = 0;
};

struct Config {
    std::string image;
    std::vector<std::string> arguments;
    std::string account;  // empty: the user who starts it
};

// "start_pending", "running", ...
const char* state_name(State state);

// ---- the service's side ----

// The service's main routine; the dispatcher runs it on a thread of its own
// with the service's name as its only argument.
using MainRoutine = void (*)(int argc, char** argv);
// Runs on the dispatcher's thread, once per control taken.
using ControlHandler = void (*)(uint32_t control);

// Whether this process was started by the manager as the named service.
bool started_as_service(const char* name);

// Runs the service: opens the control socket, starts main, serves controls
// until main has returned after reporting stopped, then removes the socket.
// -> false with *error set when the process was not started as the named
// service (Cond::not_supported) or the socket cannot be made.
bool run_dispatcher(const char* name, MainRoutine main, OsError* error);

// Names the handler of the controls of the running service.  -> false
// (Cond::invalid) outside a dispatcher's run.
bool register_control_handler(const char* name, ControlHandler handler, OsError* error);

// Writes the status (with this process's id) and appends it to the history.
// Test hook: KO_PLATFORM_FAIL=service_status (Cond::io).
bool report_status(const char* name, const Status& status, OsError* error);

// ---- the manager's side ----

// Makes (or replaces) the service's folder and config.
bool create_service(const char* name, const Config& config, OsError* error);
// Removes the folder; a running service is refused (Cond::busy).
bool remove_service(const char* name, OsError* error);
bool read_config(const char* name, Config* config, OsError* error);

// Starts the image as the service.  The configured account must be the
// caller's own user, unless the caller is root, which switches to it; any
// other is refused (Cond::access_denied).  A running service is refused
// (Cond::busy).  The history is emptied first.
bool start_service(const char* name, OsError* error);

// Sends a control to the running service -> false with *error set when it
// does not run (Cond::not_found) or refused the control (Cond::access_denied).
bool control_service(const char* name, uint32_t control, OsError* error);

// The last status (stopped when none was reported or its process died).
bool query_service(const char* name, Status* status, OsError* error);

// Every status the service reported since it was last started, oldest first.
std::vector<Status> status_history(const char* name);

}  // namespace Kolvane::plat::service
