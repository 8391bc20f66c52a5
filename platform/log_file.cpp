// log_file.cpp: whole-entry appends with O_APPEND and one write(2).
#include "platform/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kolvane::plat {

bool append_to_file(const char* path, const void* data, size_t size, unsigned mode, OsError* error) {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_last_error(error);
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    bool ok = true;
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_last_error(error);
            ok = false;
            break;
        }
        if (n == 0) {  // nothing taken: give up rather than spin
            if (error)
                *error = error_from(EIO);
            ok = false;
            break;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && ok) {
        set_last_error(error);
        ok = false;
    }
    return ok;
}

}  // namespace kolvane::plat
