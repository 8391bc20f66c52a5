// registry.h: the host's settings store, kept as the text file "registry"
// under the platform root: read a text value, a list value or the names of a
// key's values, and write a text value.
#pragma once

// File format (UTF-8 / ASCII text, lines end with LF; a CR before it is
// ignored):
//
//   line                     meaning
//   [HKLM\<key path>]        starts the section of a key ("\" between parts)
//   <name> = sz:<text>       a text value
//   <name> = multi:<a>\0<b>  a list value, items separated by "\0"
//   <name> = dword:<n>       a number (decimal, or hex after "0x")
//   # ... or ; ...           a comment; blank lines are ignored too
//
// Escapes inside names and payloads: "\\" backslash, "\n" LF, "\r" CR,
// "\t" tab, "\0" the list separator, and in names "\=", "\[", "\#", "\;".
// A "\" before any other character, or at the end of the line, is itself.
// Key paths and value names compare case-blind (ASCII); "/" in a key path
// given to a call is read as "\".  Blanks around a name are not part of it.
// Values before the first section and lines that match no form are kept as
// they are by writes but never read.
//
// Invariants: readers never lock; a writer holds flock(LOCK_EX) on
// "registry.lock" (beside the file, never replaced) while it reads the file,
// writes the whole new text to "registry.tmp", flushes it and renames it onto
// "registry"; so a reader sees either the old or the new file, and two
// writers never lose each other's values.  A missing file is an empty
// registry.  The file is created with mode 0660 (the server's user and
// group, as every file of the layer); a rewrite keeps an existing file's
// mode but never gives others any access, nor the group execution.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"

namespace Kolvane::plat::registry {

enum class Hive { local_machine };  // section prefix "HKLM"

// Reads the text value name of key.  max_size bounds the value with its
// terminator: a text of max_size characters or more fails (Cond::invalid,
// ERANGE), as a buffer of that size would not hold it.  -> true with *value
// set; false with *error set: Cond::not_found when the key or the value does
// not exist, Cond::invalid when the value is not a text value.
bool read_text(Hive hive, const char* key, const char* name, size_t max_size, std::string* value,
               OsError* error);

// Reads the list value name of key into *items (an empty list is possible).
// Errors as read_text; a value of another type is Cond::invalid.
bool read_list(Hive hive, const char* key, const char* name, std::vector<std::string>* items,
               OsError* error);

// The names of the values of key, in file order.  -> false with *error set
// (Cond::not_found) when the key does not exist.
bool value_names(Hive hive, const char* key, std::vector<std::string>* names, OsError* error);

// Writes the text value name of key, making the key when needed and
// replacing a value of that name (of any type, its name compared
// case-blind).  -> false with *error set when the platform root, the lock or
// the new file cannot be had; a key path holding "]", CR or LF is
// Cond::invalid.  Nothing is changed on failure.
bool write_text(Hive hive, const char* key, const char* name, const char* value, OsError* error);

}  // namespace Kolvane::plat::registry
