// builtin_collations.h: the text types the engine knows without any
// external library: "C" over NONE, "C.OCTETS", "C.ASCII" and
// "C.UNICODE_FSS".
#pragma once

// Built-in text types:
//   id  name             set  bytes/char  pad        case             to 16-bit      predicates
//   0   "C"              0    1           blank      ASCII letters    byte widening  narrow
//   1   "C.OCTETS"       1    1           zero byte  unchanged        byte widening  narrow
//   2   "C.ASCII"        2    1           blank      ASCII letters    byte widening  narrow
//   3   "C.UNICODE_FSS"  3    3           blank      ASCII letters    FSS-UTF        multibyte
// Keys: key_length is the length; string_to_key copies at most the key's
// capacity and drops trailing pad bytes (the case is kept).  compare orders
// by unsigned bytes, a shorter text read as padded with the pad character,
// so "ab" equals "ab  " under C.ASCII and "ab\0" under C.OCTETS.  Keys built
// from two texts sort as compare orders the texts except where a text goes
// on, after the other's end (or after pads only), with a byte below the pad
// character: compare then puts it first, its key after.

#include <cstdint>

#include "engine/data/intl/intl_objects.h"

namespace Kolvane {

// The maker of a built-in text type (0, 1, 2 or 3), else null.
CollationMaker INTL_builtin_texttype_maker(uint16_t text_type);

}  // namespace Kolvane
