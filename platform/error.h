// error.h: errors of host calls.  A platform call that can fail takes an
// OsError* last and fills it with our own condition and the host's errno, so
// callers test conditions, never raw errno values.
#pragma once

#include <cstdint>
#include <string>

namespace Kolvane::plat {

// What went wrong, in the layer's own terms.  Several errno values map to one
// condition; the errno itself stays in OsError::sys for texts and logs.
enum class Cond : uint8_t {
    none = 0,       // no error
    not_found,      // ENOENT, ENOTDIR, ESRCH, ENXIO, ENODEV
    exists,         // EEXIST, ENOTEMPTY
    access_denied,  // EACCES, EPERM, EROFS
    no_memory,      // ENOMEM
    invalid,        // EINVAL, EBADF, EFAULT, ENAMETOOLONG, ELOOP, EISDIR, ERANGE
    busy,           // EBUSY, EAGAIN / EWOULDBLOCK, ETXTBSY, EDEADLK
    io,             // EIO
    no_space,       // ENOSPC, EDQUOT, EFBIG
    too_many,       // EMFILE, ENFILE
    interrupted,    // EINTR
    timed_out,      // ETIMEDOUT
    not_supported,  // ENOSYS, ENOTSUP / EOPNOTSUPP
    broken,         // EPIPE, ECONNRESET: the other end went away
    other           // any other errno
};

struct OsError {
    Cond cond = Cond::none;
    int sys = 0;  // the errno, 0 when none
};

// The condition of an errno value (0 gives Cond::none).
Cond cond_of(int sys);

// The error of the last failed host call of this thread, from errno.
OsError last_error();

// An error made from an errno value (for calls that return it, as the
// pthread ones do).
OsError error_from(int sys);

// Stores last_error() in *error when error is not null; for the failure
// paths of calls that take an optional OsError*.
void set_last_error(OsError* error);

// The host's text for an errno value ("No such file or directory");
// "unknown error N" when the host has none.
std::string error_text(int sys);

// The name of a condition ("not_found"), for logs and test output.
const char* cond_name(Cond cond);

}  // namespace Kolvane::plat
