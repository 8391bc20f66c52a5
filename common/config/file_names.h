// file_names.h: database file names: the canonical form that identifies a
// database file, names of other nodes and their splits, aliases from
// "aliases.conf" in the root directory, and the DatabaseAccess check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qvapi.h"

namespace Kolvane {

// Name buffers hold at most this many characters and a terminator
// (KO_PATH_LENGTH bytes).
inline constexpr size_t FNAME_max_name_length = KO_PATH_LENGTH - 1;

// Forms of names (POSIX: "/" written, "\" read as "/", no drive letters,
// case kept):
//   //node/path   a node name: two separators ("/" or "\") and then a
//                 character that is not one; "///x" is the local path "/x"
//   node:path     a node name: text before the first ":" that is not empty
//                 and holds no separator ("x:path" too: one letter is a node);
//                 "/data/a:b" is a local path
//   anything else a local path, relative to the working directory unless it
//                 begins with a separator

// Where relative names are taken from: the engine puts the attachment's
// working directory here; by default (and when the source answers an empty
// text) it is the process's current directory.  Null restores the default.
using WorkingDirectorySource = std::string (*)();
void FNAME_set_working_directory_source(WorkingDirectorySource source);

// The canonical form of a local name: a server share name resolved
// (FNAME_resolve_server_share), "\" read as "/", a relative name put
// under the working directory, then the longest prefix that exists resolved
// by the system's real-path rule (every symbolic link and ".." in it
// followed) and the rest appended with "." components dropped and ".."
// applied to the text; when such a ".." was applied the result is resolved
// once more, so that no link the text now passes through stays unresolved.
// A node name (either form) is returned as it is, only "\" written as "/" in
// the //node/path form.  Never upper-cased.  An empty name gives an empty
// text.
std::string FNAME_expand_path(std::string_view name);

// The same into a buffer of KO_PATH_LENGTH bytes; length 0 means that name
// is NUL-terminated.  -> the length of the result.  A name or a result longer
// than FNAME_max_name_length is never cut (it would name another file): the
// buffer then gets an empty text and 0 is returned, and the caller's open
// fails.
size_t FNAME_expand_path(const char* name, size_t length, char* result);

// Looks the name ("\" read as "/", case-blind) up in "aliases.conf" in the
// root directory (the configuration-file syntax: "alias = path" lines,
// comments after "#").  The file is read at each call, so that changes take
// effect without a restart.  -> true when it holds a non-empty path for the
// name that fits in FNAME_max_name_length characters: the path, "\" written
// as "/", is copied into the buffer of KO_PATH_LENGTH bytes.  A missing file
// or entry gives false and leaves the buffer alone.
bool FNAME_resolve_alias(const char* name, char* result);

// Whether the name designates another node: the //node/path or node:path
// form.  There are no mapped network drives here, so expand_drives changes
// nothing.
bool FNAME_is_remote_name(const char* name, bool expand_drives);

// A node:path name (see above): *node gets the node, name keeps the path.
// Both are buffers of KO_PATH_LENGTH bytes.  -> false, nothing changed, for
// any other name.
bool FNAME_split_host_name(char* name, char* node);

// A //node/path name: node gets "//" and the node's name, or "//." when the
// node is this computer (case-blind, HOST_computer_name); name keeps the rest
// from the separator after the node on (empty when there is none), as it was
// written.  Both are buffers of KO_PATH_LENGTH bytes.  -> false, nothing
// changed, for any other name.
bool FNAME_split_unc_name(char* name, char* node);

// There are no mapped network drives: copies the name into the buffer of
// KO_PATH_LENGTH bytes.  -> its length; a name longer than
// FNAME_max_name_length gives an empty text and 0.
size_t FNAME_expand_network_drive(const char* name, char* result);

// Server share names: "/!share!/rest" ("\" read as "/" for either
// separator) names rest under the local directory of the share.  The share
// table is the host registry's key
//   HKLM "SYSTEM\CurrentControlSet\Services\LanmanServer\Shares"
// with one list value per share (its name compared case-blind); the item
// that begins "path" (case-blind) holds the directory after its first five
// characters ("path=").  When the name has that form, the share is in the
// table with a directory that is not empty, and the directory, a "/" when it
// does not end with a separator, and rest fit in FNAME_max_name_length
// characters, the name (a buffer of KO_PATH_LENGTH bytes) is replaced by
// them; otherwise it is left as it is.  FNAME_expand_path resolves a share
// name first.
void FNAME_resolve_server_share(char* name);

// Whether the DatabaseAccess list allows the file the name designates: the
// name is expanded first (FNAME_expand_path), so that the list is asked about
// the resolved file, wherever a relative name or a symbolic link leads.  A
// name that does not expand (empty, too long) is refused.
bool FNAME_database_allowed(const char* path);

// Cuts the last component of the name (after its last "/" or "\") at its
// first ".".  -> the new length.
size_t FNAME_strip_extension(char* name);

}  // namespace Kolvane
