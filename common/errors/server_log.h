// server_log.h: the server log "kolvane.log" in the root directory, to which
// every program appends its entries (vtd__write_log, vtd__write_log_status).
#pragma once

#include "qvapi.h"

// An entry is, byte for byte: the computer's name (HOST_computer_name,
// "local" when unknown), " (Server)", a tab, the first 25 characters of the
// ctime() text of the current time (the last of them its newline), a tab,
// the message text, and "\n\n".
//
// Contracts of the vtd__ routines (declared in qvapi.h):
// - vtd__write_log (format, ...): the message is the printf format filled
//   with the arguments.  The format is always one of the program's own; texts
//   from outside are passed as "%s" arguments, never as the format.
// - vtd__write_log_status (database or null, status vector or null): the
//   message is "Database: " and the name (empty when null), then for each
//   cluster of the vector a line feed, a tab and the cluster's text from
//   vtd__status_text, composed in 2048 bytes (what does not fit is dropped).
//   The texts are written as they are: a "%" in them stays a "%".
// Both compose the whole entry in memory and append it with one write to the
// file, opened for appending and created with mode 0640 (less the umask,
// which is never changed), so that entries of concurrent writers never mix.
// A symbolic link in the log's place is never followed: the entry is dropped.
// Logging never fails its caller: an entry that cannot be written, or
// composed, is dropped.

namespace Kolvane {

// The log's file name in the root directory.
inline constexpr const char* LOG_file_name = "kolvane.log";

// Mode the log file is created with.
inline constexpr unsigned LOG_file_mode = 0640;

// Size of the area a status entry's message is composed in.
inline constexpr size_t LOG_status_area = 2048;

}  // namespace Kolvane
