// host.h: who and where the process is: the computer's name, the user the
// process runs as, and whether that user is the administrator.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace Kolvane::plat {

// The computer's name: KO_COMPUTER_NAME when it is set and not empty (tests
// use it to fix the name), else the host name.  -> empty with *error set
// when the host name cannot be had.  error may be null.
std::string computer_name(OsError* error);

// The name of the process's effective user, from the user database.
// -> empty with *error set when the user has no entry (Cond::not_found when
// the lookup found nothing without an errno).  error may be null.
std::string user_name(OsError* error);

// The same for any user id (the sender of a window message).
std::string user_name_of(uint32_t uid, OsError* error);

// True when the process runs with the effective user id 0 ("root").
bool is_administrator();

}  // namespace Kolvane::plat
