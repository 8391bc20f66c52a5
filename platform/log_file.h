// log_file.h: appending whole entries to a shared log file.  Each entry goes
// to the end of the file in one write, so that entries of many threads and
// processes never interleave.
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace kolvane::plat {

// Opens path for appending (created with mode, less the process's umask,
// which is never changed), writes the size bytes of data with one write at
// the file's end, and closes it.  A write the host cuts short (a full disk, a
// signal) is finished with further writes.  -> false with *error set when
// the file cannot be opened or written.  error may be null.
bool append_to_file(const char* path, const void* data, size_t size, unsigned mode, OsError* error);

}  // namespace kolvane::plat
