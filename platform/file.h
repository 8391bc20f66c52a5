// file.h: files of the host.  So far the calls that temporary files need:
// exclusive creation, removal by name, closing and a C stream over a
// descriptor.  Positioned I/O comes with file I/O.
#pragma once

#include <cstdio>

#include "platform/error.h"

namespace kolvane::plat {

// Creates a new file for reading and writing with mode 0600 (less the umask),
// not inherited across exec.  Fails when the name exists in any form: a
// symbolic link there is never followed.  -> the descriptor, or -1 with
// *error set (Cond::exists for a name that is there).
int create_exclusive(const char* path, OsError* error);

// True when a failed create_exclusive means "try another name": the name
// exists, or access to it is denied.
bool is_name_taken(const OsError& error);

// Removes a name; an open descriptor keeps the file itself alive until it is
// closed.  -> false with *error set when the name could not be removed.
bool remove_file(const char* path, OsError* error);

// Closes a descriptor.  -> false with *error set on failure; the descriptor
// is released either way.  error may be null.
bool close_file(int fd, OsError* error);

// A C stream over an open descriptor (mode as for fopen); on success the
// stream owns the descriptor.  -> null with *error set on failure, the
// descriptor then still open and owned by the caller.
FILE* open_stream(int fd, const char* mode, OsError* error);

}  // namespace kolvane::plat
