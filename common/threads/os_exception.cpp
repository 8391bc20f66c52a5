// os_exception.cpp: the report of an operating-system exception: the texts
// by exception code, the server log entry and the exit with code 3, and the
// server-log target of the fault handler.
#include "common/threads/os_exception.h"

#include <string>

#include "common/errors/exceptions.h"
#include "common/config/host_services.h"
#include "common/threads/scheduler.h"
#include "common/errors/server_log.h"
#include "platform/process.h"
#include "qvapi.h"

namespace Kolvane {


namespace {

void (*stack_overflow_hook)() = nullptr;
bool (*has_error_hook)() = nullptr;

// Codes that end no process here: the filter that caught them lets the
// search go on.
bool passed_on(plat::FaultKind kind) {
    switch (kind) {
    case plat::FaultKind::guard_page:
    case plat::FaultKind::breakpoint:
    case plat::FaultKind::single_step:
    case plat::FaultKind::in_page_error:
    case plat::FaultKind::illegal_instruction:
    case plat::FaultKind::noncontinuable_exception:
    case plat::FaultKind::invalid_disposition:
    case plat::FaultKind::privileged_instruction:
        return true;
    default:
        return false;
    }
}

std::string format_text(plat::FaultKind kind, const char* prefix) {
    char text[2048];
    const size_t length = plat::format_fault_text(kind, prefix, text, sizeof text);
    return std::string(text, length);
}

}  // namespace

std::string SYNC_os_exception_text(uint32_t code, const char* prefix) {
    const auto kind = static_cast<plat::FaultKind>(code);
    if (passed_on(kind) || kind == plat::FaultKind::stack_overflow)
        return {};
    return format_text(kind, prefix);
}

int SYNC_describe_os_exception(uint32_t code, const char* prefix) {
    const auto kind = static_cast<plat::FaultKind>(code);
    if (kind == plat::FaultKind::stack_overflow) {
        if (stack_overflow_hook)
            stack_overflow_hook();
        else
            STATUS_throw_exception(qel_exception_stack_overflow);
        return -1;
    }
    if (passed_on(kind))
        return 0;
    if (!plat::fault_text_template(kind) && has_error_hook && has_error_hook())
        return 0;
    // Only the paths that end the process enter the scheduler: the others
    // return to a caller whose scheduler state must stay as it was.
    if (!SCH_thread_holds_engine())
        SCH_acquire_engine();
    const std::string text = format_text(kind, prefix);
    vtd__write_log("%s", text.c_str());
    plat::process::exit(SYNC_os_exception_exit_code);
}

void SYNC_set_os_exception_hooks(void (*post_stack_overflow)(), bool (*thread_has_error)()) {
    stack_overflow_hook = post_stack_overflow;
    has_error_hook = thread_has_error;
}

void SYNC_enable_fault_log() {
    char path[KO_PATH_LENGTH];
    vtd__path_in_root(path, LOG_file_name);
    char host[256];
    HOST_computer_name(host, sizeof host);
    const std::string head = std::string(host) + " (Server)\t";
    plat::set_fault_log(path, head.c_str());
}

}  // namespace Kolvane
