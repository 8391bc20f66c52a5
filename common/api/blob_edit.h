// blob_edit.h: editing a blob or a file in the user's editor
// (vtd__edit_blob, vtd__edit_blob_ref, vtd__edit_file in qvapi.h).
#pragma once

// The editor is the program the environment variable EDITOR names
// (kBlobDefaultEditor without it), started directly with the file's path
// as its one argument (fork and execvp; no command interpreter ever sees
// the path or the editor's name).  The temporary file is made with mkstemp
// in the temporary directory (TMPDIR, else "/tmp"), mode 0600, under a
// prefix from the field's name: its first 8 characters, capitals made small,
// "$" and any character that is not a letter, a digit or "_" made "_"
// ("vtd_edit" without a name); it is removed on every way out.

#include <cstddef>

#include "qvapi.h"

namespace Kolvane {

inline constexpr const char* kBlobDefaultEditor = "vi";
inline constexpr const char* kBlobDefaultPrefix = "vtd_edit";
inline constexpr size_t kBlobPrefixLength = 8;

// The prefix of the temporary file for a field name (null: none) into
// prefix (at least kBlobPrefixLength + 1 bytes).
void BLOB_edit_prefix(const char* field_name, char* prefix);

}  // namespace Kolvane
