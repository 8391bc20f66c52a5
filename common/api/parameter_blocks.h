// parameter_blocks.h: building and extending database parameter blocks,
// parsing blob parameter blocks, and building event blocks and the count
// changes between two of them (the qel_ and PB_ routines of qvapi.h).
#pragma once

// Forms:
//   database parameter block: version byte 1, then items {code, length
//     byte, bytes}; the string items handled here are qel_dpb_user_name 28,
//     qel_dpb_password 29, qel_dpb_lc_messages 47, qel_dpb_lc_ctype 48,
//     qel_dpb_reserved 53 and qel_dpb_sql_role_name 60.
//   blob parameter block: version byte 1, then items {code, length byte,
//     little-endian value}: 1 source sub-type, 2 target sub-type, 3 type,
//     4 source character set, 5 target character set.
//   event block: version byte 1, then per event {length byte, name without
//     trailing blanks, 4-byte little-endian count}.  The builders make it
//     and its result block at the same size; a refusal (a null or overlong
//     name, exhausted memory) leaves both pointers null and answers 0.
//
// Ownership: blocks these routines allocate come from vtd__alloc and are
// the caller's to free with vtd__dealloc.  qel_expand_dpb and
// PB_add_dpb_string replace the caller's block with a new one and free the
// old one when they made it themselves (a block the caller built, on its
// stack or elsewhere, is never freed here).
//
// Readers never go past the length given: an item whose length runs past
// the block's end ends the walk.  A string longer than 255 bytes does not
// fit a length byte and is refused (the block is left as it was).

#include <cstdarg>

#include "qvapi.h"

namespace Kolvane {

// Longest string item of a parameter block, and longest event name.
inline constexpr int kPbMaxItemLength = 255;
// Width of the fixed name fields of PB_build_event_block_array.
inline constexpr int kPbEventNameField = 31;
// Most events one block can hold: its length is 16 bits and each event
// takes at least 5 bytes.
inline constexpr int kPbMaxEvents = (INT16_MAX - 1) / 5;

// PB_build_event_block over a va_list of count names (the public builders
// that take their names as variable arguments hand them on here).
QEL_LONG PB_build_event_block_va(char** event_block, char** result_block, int count, va_list names);

// Whether block was made by qel_expand_dpb or PB_add_dpb_string and not yet
// replaced (for tests and for the routines themselves).
bool PB_block_is_owned(const char* block);

}  // namespace Kolvane
