// temp_file.h: temporary files with unique names (vtd__open_temp_file in
// qvapi.h).  A name is the directory, the caller's prefix and six base-36
// characters taken from a random seed.
#pragma once

#include <cstdint>

#include "qvapi.h"

// Contract of vtd__open_temp_file (stdio flag, prefix, name buffer or null,
// directory or null, delete flag):
// - The directory is the given one, else QUORVALEX_TMP, else the platform's
//   temporary directory (TMPDIR, else "/tmp/"); an empty text counts as none.
//   "\" in it is read as "/"; a "/" is added when it does not end in one.
// - -1 (errno ENAMETOOLONG) when the directory has KO_PATH_LENGTH - 7 -
//   strlen(prefix) characters or more, so that every name fits in
//   KO_PATH_LENGTH bytes with its terminator.
// - Up to 256 names are tried, the seed plus 0, 1, 2 ...; a name that
//   exists (a file, a directory or a symbolic link, which is never followed)
//   or cannot be accessed is skipped; any other failure gives -1 with errno
//   set.  The file is new, read-write, mode 0600, not inherited by programs
//   the process runs.
// - The last name tried is left in the name buffer when one is given.
// - When no name buffer is given or the delete flag is set, the name is
//   removed at once: the file lives while it is open and is gone after it is
//   closed, even if the process dies.
// - With the stdio flag the answer is a FILE* opened "w+b" (cast to
//   intptr_t), else the descriptor.  On any failure nothing is left on disk.

namespace Kolvane {

// Number of names tried before giving up.
inline constexpr int TEMP_name_tries = 256;

// The six characters that write seed in base 36 ("a" to "z", then "0" to "9"),
// lowest digit first; out receives them and a terminator.
void TEMP_name_suffix(uint64_t seed, char out[7]);

// Source of the seed: the host's random source (plat::random_number), drawn
// anew for every file, so that nobody can tell a name before it is made.
// Tests set their own to make the names predictable; null restores it.
using TempSeedSource = uint64_t (*)();
void TEMP_set_seed_source(TempSeedSource source);

}  // namespace Kolvane
