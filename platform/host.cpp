// host.cpp: computer and user names on POSIX (gethostname, getpwuid_r of a user
// id).
#include "platform/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace Kolvane::plat {

std::string computer_name(OsError* error) {
    const char* forced = std::getenv("KO_COMPUTER_NAME");
    if (forced && forced[0])
        return forced;
    // gethostname need not terminate a name that it cut: the buffer holds
    // one more byte than any name and is terminated here.
    char name[HOST_NAME_MAX + 2] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        set_last_error(error);
        return {};
    }
    name[sizeof name - 1] = '\0';
    return name;
}

std::string user_name_of(uint32_t uid, OsError* error) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    for (;;) {
        std::vector<char> scratch(size);
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, scratch.data(), scratch.size(), &found);
        if (rc == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (rc != 0 || !found) {
            if (error)
                *error = rc != 0 ? error_from(rc) : OsError{Cond::not_found, 0};
            return {};
        }
        return found->pw_name;
    }
}

std::string user_name(OsError* error) { return user_name_of(static_cast<uint32_t>(::geteuid()), error); }

bool is_administrator() { return ::geteuid() == 0; }

}  // namespace Kolvane::plat
