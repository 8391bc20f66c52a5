// directories.h: the three installation directories (root, lock files,
// message files), found once per process, and the joining of a directory
// with a file name within KO_PATH_LENGTH.
#pragma once

#include <string>

#include "qvapi.h"

// Contracts of the vtd__ routines (declared in qvapi.h):
// - The root prefix is KOLVANE when set and not empty; else the root
//   directory source's answer when not empty (a value of KO_PATH_LENGTH
//   characters or more is cut to KO_PATH_LENGTH - 1 after the message
//   "qv_prefix path size too large - truncated" through perror); else
//   DIR_default_root.  The lock prefix is KOLVANE_LOCK, the message prefix
//   KOLVANE_MSG, when set and not empty, else the root prefix.  "\" in any of
//   them is read as "/".  Each is found on first use and then kept.
// - vtd__path_in_root / vtd__path_in_lock_dir / vtd__path_in_msg_dir (result
//   of KO_PATH_LENGTH bytes, name): the prefix joined with the name.
// - vtd__join_path (directory of KO_PATH_LENGTH bytes, name): adds "/" when
//   the directory is not empty, does not end with "/" or "\" and is shorter
//   than KO_PATH_LENGTH - 1 characters, then as much of the name as fits in
//   KO_PATH_LENGTH - 1 characters ("\" in the name written as "/"), and
//   terminates.  An empty directory gets no separator, so that an empty
//   prefix leaves the name relative instead of putting it at "/".
// - vtd__set_directory_override (kind 0 root, 1 lock, 2 message, text) -> 0:
//   the text up to the first blank, CR or LF after its first character (which
//   is always taken), at most KO_PATH_LENGTH - 1 characters, replaces that
//   prefix for the rest of the process.  -> -1 for an unknown kind (nothing
//   changes) or an empty or null text (the prefix then becomes empty).

namespace Kolvane {

enum DirectoryKind { DIR_root = 0, DIR_lock = 1, DIR_message = 2 };

// The root used when nothing else gives one.
inline constexpr const char* DIR_default_root = "/opt/kolvane/";

// Where the root prefix comes from when KOLVANE is not set: the configuration
// key RootDirectory.  The configuration module installs its reader here; by
// default the answer is DIR_program_root().  The source is called without
// any lock of this module held; should it ask for a directory itself while it
// runs, that nested call is answered from KOLVANE or DIR_program_root()
// without the source and nothing is kept.  Null restores the default.  Takes
// effect for prefixes not yet found (see DIR_reset_for_tests).
using RootDirectorySource = std::string (*)();
void DIR_set_root_directory_source(RootDirectorySource source);

// The folder above the one that holds the program, ending with "/": the
// program /x/build/bin/prog gives "/x/build/".  Empty when the program's
// path cannot be had or has no such folder.
std::string DIR_program_root();

// The prefix in force for a kind (override, else the one found), or empty
// for an unknown kind.
std::string DIR_prefix(int kind);

// Forgets the prefixes found and every override, so that the next use finds
// them again from the environment (tests change the environment between
// cases).  The root directory source is kept.
void DIR_reset_for_tests();

}  // namespace Kolvane
