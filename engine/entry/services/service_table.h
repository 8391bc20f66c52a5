// service_table.h: the services table, attach and detach of a services
// session, and the start of a service (its start block translated into
// the tool's arguments, its thread launched).
#pragma once

// Attach finds a row by name (rows without a name are reached by action
// only); start finds the first row of the block's action.  Every service
// runs as a thread inside the server; a row whose tool is not built into
// this server answers its start at once with svcnoexe naming the service,
// and the placeholder rows answer service_not_supported at once.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/entry/services/service_arguments.h"
#include "engine/entry/services/service_session.h"

namespace Kolvane {

// What a row's start runs.
enum class ServiceRun : uint8_t {
    none,         // nothing: the start is refused as not defined
    absent_tool,  // a tool not built into this server
    placeholder,  // a service not supported
    thread,       // routine on a thread of its own
};

struct ServiceTableRow {
    uint32_t action;
    const char* name;      // null: reached by action only
    const char* switches;  // null: none
    ServiceRun run;
    ServiceThreadRoutine routine;
    ServiceTool tool;
};

// Start block actions.
inline constexpr uint8_t kSvcActionBackup = 1;
inline constexpr uint8_t kSvcActionRestore = 2;
inline constexpr uint8_t kSvcActionRepair = 3;
inline constexpr uint8_t kSvcActionAddUser = 4;
inline constexpr uint8_t kSvcActionDeleteUser = 5;
inline constexpr uint8_t kSvcActionModifyUser = 6;
inline constexpr uint8_t kSvcActionDisplayUser = 7;
inline constexpr uint8_t kSvcActionProperties = 8;
inline constexpr uint8_t kSvcActionStatistics = 11;
inline constexpr uint8_t kSvcActionGetLog = 12;

// The row named name (exact, case-sensitive) -> null when none.
const ServiceTableRow* SVC_find_service(const std::string& name);

// Attach: the service named (length 0: NUL-terminated) with the attach
// parameter block -> the new session.  Errors are thrown; nothing is left.
ServiceSession* SVC_connect(uint16_t name_length, const char* name, uint16_t spb_length, const uint8_t* spb);

// Detach (see SVC_run_shutdown for a session that asked to take the
// server off line).
void SVC_disconnect(ServiceSession* session);

// Starts the action of the start block on session; returns once the
// service has signalled that it started.  Errors are thrown; a refused
// start leaves the session as it was.
void SVC_launch(ServiceSession* session, uint16_t length, const uint8_t* block);

// The arguments the start block gives for its action (without the login):
// switches, numbers and, each whole, the strings.  An item the action does
// not take, or a string past the block, throws bad_spb_form.
std::vector<std::string> SVC_translate_spb(uint16_t length, const uint8_t* block);

}  // namespace Kolvane
