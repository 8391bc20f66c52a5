// host_process.cpp: the user, process-existence and security queries over the
// platform layer, and the application of legacy settings to the process.
#include "common/config/host_process.h"


#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "common/config/legacy_settings.h"
#include "platform/host.h"
#include "platform/process.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// The value of the priority setting that asks for the high class.
constexpr int32_t kHighPriorityClass = 2;

bool equals_blind(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

bool HOST_os_user(char* name, int32_t* user_id, int32_t* group_id, char* project, char* organisation,
                  int32_t* node) {
    std::string user = Kolvane::plat::user_name(nullptr);
    for (char& c : user)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (user.size() > static_cast<size_t>(HOST_user_name_size - 1))
        user.resize(HOST_user_name_size - 1);
    const int32_t id = equals_blind(user, "ROOT") || equals_blind(user, "ADMINISTRATOR") ? 0 : -1;
    if (name) {
        user.copy(name, user.size());
        name[user.size()] = '\0';
    }
    if (user_id)
        *user_id = id;
    if (group_id)
        *group_id = id;
    if (project)
        *project = '\0';
    if (organisation)
        *organisation = '\0';
    if (node)
        *node = 0;
    return Kolvane::plat::is_administrator();
}

int32_t HOST_uid_of_user(const char*) { return 0; }

int HOST_process_exists(int64_t pid) {
    if (pid > INT_MAX)
        return 0;
    return Kolvane::plat::process::exists(static_cast<long>(pid)) ? 1 : 0;
}

bool HOST_is_windows_nt() { return true; }

const SharedSecurity& HOST_shared_security() {
    static const SharedSecurity security{0660, true};
    return security;
}

void HOST_apply_process_setting(int code, int32_t* value, int32_t* maximum) {
    (void)maximum;  // only the working-set pair has one, and it is not applied here
    switch (code) {
    case LEGACY_database_cache_pages: {
        if (!value)
            return;
        // Clamped here as well as by the engine, so that the stored value is
        // in range whether or not the engine's hook is installed.
        uint32_t pages = static_cast<uint32_t>(*value);
        if (pages < 50)
            pages = 50;
        if (pages > 65535)
            pages = 65535;
        if (LegacySetDefaultBuffers hook = CONF_legacy_hooks().set_default_buffers)
            hook(&pages);
        *value = static_cast<int32_t>(pages);
        return;
    }
    case LEGACY_server_priority_class: {
        if (!value)
            return;
        const int nice = *value == kHighPriorityClass ? HOST_high_priority_nice : HOST_normal_priority_nice;
        if (!Kolvane::plat::process::set_priority(nice, nullptr))
            vtd__write_log("Unable to set process priority.");
        return;
    }
    default:
        return;
    }
}

}  // namespace Kolvane
