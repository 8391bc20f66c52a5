// platform_dir.h: the one root of the platform layer's mutable state
// (KO_PLATFORM_DIR) and its run/ folders, created on demand, and the
// KO_PLATFORM_FAIL test hook that every module of the layer reads.
#pragma once

#include <string>

#include "platform/error.h"

namespace Kolvane::plat {

// The root: KO_PLATFORM_DIR when it is set and not empty, else
// "/var/lib/kolvane"; "\" read as "/", always ending with "/".  Read from the
// environment at every call, so that a test may point it elsewhere.
std::string platform_dir();

// The root followed by a relative name ("registry", "run/ui.log").
std::string platform_path(const char* name);

// Makes sure the root exists (created with mode 0770 when missing) and
// -> true.  -> false with *error set when it cannot be made or is not a
// directory.  error may be null.
bool ensure_platform_dir(OsError* error);

// Makes sure the root, run/ and, when sub is not empty, run/<sub> exist; the
// folders under the root are created with mode 0770 exactly (the umask does
// not narrow them) and must be real directories: a symbolic link or any other
// file in their place is refused (Cond::invalid).  -> the folder's path
// ending with "/", or empty with *error set.  sub is one name ("obj",
// "proc", ...), or null / "" for run/ itself.
std::string ensure_run_dir(const char* sub, OsError* error);

// The same for a path of folders under run/ ("pipe/quorvale/server"), each
// made or checked as above; a part that is empty, "." or ".." is refused
// (Cond::invalid).  -> the last folder's path ending with "/", or empty.
std::string ensure_run_folders(const std::string& path, OsError* error);

// True when KO_PLATFORM_FAIL, a list of call names separated by ",", holds
// the name: the test hook by which a call is made to fail on purpose.
bool test_fail(const char* name);

}  // namespace Kolvane::plat
