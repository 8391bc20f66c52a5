// log_file.cpp: whole-entry appends with O_APPEND and one write(2).
#include "platform/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Kolvane::plat {

// Puts a whole entry at the end of a file: append_to_file opens it with O_APPEND, hands the bytes
// to write_all and closes it again, keeping no state between calls. The loop goes on after a short
// write from the first byte not taken, and a size of 0 succeeds without a write.
bool write_all(int fd, const void* data, size_t size, OsError* error) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_last_error(error);
            return false;
        }
        if (n == 0) {  // nothing taken: give up rather than spin
            if (error)
                *error = error_from(EIO);
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool append_to_file(const char* path, const void* data, size_t size, unsigned mode, OsError* error,
                    bool follow_links) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = ::open(path, flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    bool ok = write_all(fd, data, size, error);
    // A failed close can be the first sign of a lost write, so it counts, unless write_all already
    // set *error.
    if (::close(fd) != 0 && ok) {
        set_last_error(error);
        ok = false;
    }
    return ok;
}

}  // namespace Kolvane::plat
