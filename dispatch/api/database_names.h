// database_names.h: the database name an attach or create passes on: the
// caller's text trimmed, checked against the name buffer, and expanded
// through QEL_PATH or into the canonical full path.
#pragma once

// A name is never cut: one longer than the buffer (KO_PATH_LENGTH bytes
// with its terminator) would open another file, so it is refused, and so
// is a name of blanks only.  A counted name is never read past its length.

#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

enum class NameCheck { ok, missing, blank, too_long };

struct DatabaseName {
    // What the implementations get as the name, and its length.
    char name[KO_PATH_LENGTH] = {};
    uint16_t name_length = 0;
    // What they get as the expanded name (also the handle's name).
    char expanded[KO_PATH_LENGTH] = {};
};

// Reads the caller's name: length 0 means up to its NUL; a counted name
// loses its trailing blanks and stops at a NUL inside it.
NameCheck DISP_read_name(int16_t length, const char* text, DatabaseName* name);

// Expands a name DISP_read_name accepted.  A bare name (no "/", ":" or
// "\") under QEL_PATH becomes that directory and the name, as both name
// and expanded name; any other name keeps its text and gets its canonical
// path as the expanded name.  -> too_long when the result would not fit.
NameCheck DISP_expand_name(DatabaseName* name);

// The canonical path of an existing file into expanded -> false when it
// would not fit (expanded is then left alone).
bool DISP_expand_again(const char* name, char* expanded);

// {1, 335544323 "file %s is not a valid database", 2, "", 0}, and for a
// name too long also {1, 335544381 "Implementation limit exceeded"} -> the
// first code.
QEL_STATUS DISP_post_name_error(QEL_STATUS* status, NameCheck check);

}  // namespace Kolvane
