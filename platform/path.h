// path.h: the paths the process starts from: its program, the current and
// temporary directories, and absolute forms of names.  Paths use "/"; a "\"
// given on input is read as "/".  Directory answers end with "/".
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace Kolvane::plat {

// The full path of the running program (/proc/self/exe).  -> empty with
// *error set when it cannot be read.  error may be null.
std::string program_path(OsError* error);

// The directory that holds the running program, ending with "/"
// ("/x/build/bin/").  -> empty with *error set on failure.
std::string program_directory(OsError* error);

// The process's current directory, ending with "/".  -> empty with *error
// set on failure.
std::string current_directory(OsError* error);

// The directory for temporary files: TMPDIR when it is set and not empty,
// else "/tmp"; always ending with "/".
std::string temp_directory();

// The directory part of a path, up to and including its last "/" (or "\"),
// with "\" written as "/"; empty when the path holds no separator.
std::string directory_of(std::string_view path);

// The absolute form of a path: "\" becomes "/", a relative path is taken
// from the current directory, and ".", ".." and repeated separators are
// resolved by the text alone (no symbolic link is followed, the name need
// not exist; ".." at the root stays at the root).  A trailing "/" is kept.
// -> empty with *error set when the path is empty (Cond::invalid) or the
// current directory cannot be had.
std::string absolute_path(std::string_view path, OsError* error);

}  // namespace Kolvane::plat
