// log_file.h: appending whole entries to a shared log file.  Each entry goes
// to the end of the file in one write, so that entries of many threads and
// processes never interleave.
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace Kolvane::plat {

// Writes the size bytes of data to fd, finishing a write the host cuts
// short (a full disk, a signal) with further writes; a write that takes
// nothing gives up (EIO) rather than spin.  -> false with *error set.
// error may be null.
bool write_all(int fd, const void* data, size_t size, OsError* error);

// Opens path for appending (created with mode, less the process's umask,
// which is never changed; with follow_links false a symbolic link in its
// place is refused), writes the size bytes of data with write_all at the
// file's end, and closes it.  -> false with *error set when the file cannot
// be opened or written.  error may be null.
bool append_to_file(const char* path, const void* data, size_t size, unsigned mode, OsError* error,
                    bool follow_links = true);

}  // namespace Kolvane::plat
