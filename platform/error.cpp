// error.cpp: errno to condition mapping and the host's error texts
// (strerror_r in either of its two forms).
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace Kolvane::plat {

namespace {

// strerror_r is the XSI form (int result, text in the buffer) or the GNU
// form (returns the text, which may or may not be the buffer); one overload
// serves each.
[[maybe_unused]] std::string text_of(int result, const char* buffer, int sys) {
    // A non-zero result also covers a text too long for the buffer; the caller then gets the
    // number, as in "unknown error 9999".
    if (result != 0 || buffer[0] == '\0')
        return "unknown error " + std::to_string(sys);
    return buffer;
}

// Ignores the buffer, which the GNU form may leave unwritten when it returns a fixed string.
[[maybe_unused]] std::string text_of(const char* result, const char*, int sys) {
    if (!result || result[0] == '\0')
        return "unknown error " + std::to_string(sys);
    return result;
}

}  // namespace

// Several errno values fold into one condition, so the number cannot be recovered from it;
// error_from keeps both.
Cond cond_of(int sys) {
    switch (sys) {
    case 0:
        return Cond::none;
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
    case ENXIO:
    case ENODEV:
        return Cond::not_found;
    case EEXIST:
    case ENOTEMPTY:
        return Cond::exists;
    case EACCES:
    case EPERM:
    case EROFS:
        return Cond::access_denied;
    case ENOMEM:
        return Cond::no_memory;
    case EINVAL:
    case EBADF:
    case EFAULT:
    case ENAMETOOLONG:
    case ELOOP:
    case EISDIR:
    case ERANGE:
        return Cond::invalid;
    case EBUSY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case ETXTBSY:
    case EDEADLK:
        return Cond::busy;
    case EIO:
        return Cond::io;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return Cond::no_space;
    case EMFILE:
    case ENFILE:
        return Cond::too_many;
    case EINTR:
        return Cond::interrupted;
    case ETIMEDOUT:
        return Cond::timed_out;
    case ENOSYS:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
        return Cond::not_supported;
    case EPIPE:
    case ECONNRESET:
        return Cond::broken;
    default:
        return Cond::other;
    }
}

OsError error_from(int sys) { return OsError{cond_of(sys), sys}; }

// Must be called straight after the failing call, before anything else can change errno.
OsError last_error() { return error_from(errno); }

// A null error is allowed and stores nothing.
void set_last_error(OsError* error) {
    const OsError found = last_error();
    if (error)
        *error = found;
}

std::string error_text(int sys) {
    char buffer[256];
    // If strerror_r writes nothing, the XSI overload finds an empty string instead of
    // uninitialised bytes.
    buffer[0] = '\0';
    // The return type of strerror_r picks the overload at compile time, leaving the other unused.
    // Either one copies the text into a std::string, so the result does not depend on the local
    // buffer.
    return text_of(::strerror_r(sys, buffer, sizeof buffer), buffer, sys);
}

// The names are string literals: they last for the whole program and must not be freed.
const char* cond_name(Cond cond) {
    switch (cond) {
    case Cond::none: return "none";
    case Cond::not_found: return "not_found";
    case Cond::exists: return "exists";
    case Cond::access_denied: return "access_denied";
    case Cond::no_memory: return "no_memory";
    case Cond::invalid: return "invalid";
    case Cond::busy: return "busy";
    case Cond::io: return "io";
    case Cond::no_space: return "no_space";
    case Cond::too_many: return "too_many";
    case Cond::interrupted: return "interrupted";
    case Cond::timed_out: return "timed_out";
    case Cond::not_supported: return "not_supported";
    case Cond::broken: return "broken";
    case Cond::other: return "other";
    }
    // Reached only by a value outside the enumerators listed above.
    return "other";
}

}  // namespace Kolvane::plat
