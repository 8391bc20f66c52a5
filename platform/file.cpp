// file.cpp: files of the host on POSIX: exclusive creation (O_EXCL, which
// never follows a symbolic link), removal, closing and C streams.
#include "platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kolvane::plat {

int create_exclusive(const char* path, OsError* error) {
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        set_last_error(error);
    return fd;
}

bool is_name_taken(const OsError& error) {
    return error.cond == Cond::exists || error.cond == Cond::access_denied;
}

bool remove_file(const char* path, OsError* error) {
    if (::unlink(path) == 0)
        return true;
    set_last_error(error);
    return false;
}

bool close_file(int fd, OsError* error) {
    // The descriptor is gone after close, even when it reports EINTR: never
    // close it twice.
    if (::close(fd) == 0)
        return true;
    set_last_error(error);
    return false;
}

FILE* open_stream(int fd, const char* mode, OsError* error) {
    FILE* stream = ::fdopen(fd, mode);
    if (!stream)
        set_last_error(error);
    return stream;
}

}  // namespace kolvane::plat
