// status_vector.h: composing and measuring status vectors.  The routines
// that turn a vector into text, print it and map it to an SQLCODE are the
// vtd__ routines of qvapi.h; their contracts are at the end of this file.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "qvapi.h"

namespace Kolvane {

// A status word holding the address of a text (kind 2, 3 and 5 values).
inline QEL_STATUS STATUS_word(const char* text) { return reinterpret_cast<QEL_STATUS>(text); }

// Longest text a kind-3 cluster carries, and the longest kind-2 text kept
// as it is (a longer one becomes {3, 255, text}).
inline constexpr QEL_STATUS STATUS_MAX_COUNTED = 255;
// Composition stops once this many words are filled, so a full vector holds
// at most 19 used words and its terminator.
inline constexpr int STATUS_COMPOSE_LIMIT = 17;

// Builds `vector` (QEL_STATUS_LENGTH words) as {1, code, arguments..., 0}.
// `arguments` is a flat list of clusters: a kind, then its value (kind 3:
// the length, then the address), ended by kind 0.  Kind 2 of 255 characters
// or more becomes {3, 255, address}; a kind-3 length is capped at 255.
// Clusters that would start at word 17 or later are dropped.  Returns the
// last kind read: 0 when every argument fitted, otherwise the kind of the
// first dropped cluster.  The vector never owns the texts: they must
// outlive it.
int STATUS_compose_vector(QEL_STATUS* vector, QEL_STATUS code, const QEL_STATUS* arguments);
// The same with the list in place; its end counts as kind 0.
int STATUS_compose_vector(QEL_STATUS* vector, QEL_STATUS code,
                          std::initializer_list<QEL_STATUS> arguments);

// Length of the vector in words, its terminator included (0 when word 0 is
// 0 or the vector is null), and the index of its first kind-18 cluster (0
// when it has none).  Kind 3 counts three words, every other defined kind
// two; a word that is not a defined kind ends the walk as a terminator
// would, and the walk never reads past QEL_STATUS_LENGTH words.
void STATUS_scan_vector(const QEL_STATUS* vector, int* length, int* warning);

// Words a cluster of this kind takes with its kind word (3 for a counted
// string, 2 for every other defined kind), 0 for a word that is not a kind.
int STATUS_cluster_words(QEL_STATUS kind);

}  // namespace Kolvane

// Contracts of the vtd__ routines (declared in qvapi.h):
// - vtd__status_text (buffer, size, cursor) -> length of the text in the
//   buffer: formats the cluster at *cursor (kind 1 or 18 a code, 5 a whole
//   text, 7 an errno, 9 a DOS error, 17 a host error) with the arguments
//   that follow it (kinds 2, 3, 4; at most five used, the rest passed over)
//   and moves *cursor past them.  A code is looked up in the message file
//   (at most 128 bytes) and else by its whole code among the built-in texts;
//   an uncatalogued code prints "unknown QEL error %ld".  Returns 0 and
//   leaves *cursor alone at the terminator or at any other kind.  Never
//   writes more than size bytes, terminator included.
// - vtd__status_text_indexed: the same with the cursor as a word index.
// - vtd__show_status (vector) -> word 1: one line per cluster on stderr, the
//   first as it is and each further one after "-"; nothing for a null
//   vector or when words 1 and 2 are both 0.
// - vtd__print_line (text): the text and a newline on stderr, flushed.
// - vtd__sqlcode (vector) -> the SQLCODE that a `sqlerr` cluster carries,
//   else the primary code's SQLCODE, else -999; -999 and a server log line
//   for a null vector.  vtd__sqlcode_ref also stores it.
// - vtd__sql_error_text (sqlcode, buffer, size): message text of an SQLCODE,
//   facility 13 number SQLCODE + 1000 when negative, facility 14 number
//   SQLCODE otherwise.  vtd__show_sql_error prints it, and the vector when
//   it holds an error.
// All of them keep no state between calls and may run on any thread.
