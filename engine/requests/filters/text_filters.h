// text_filters.h: the built-in filters over text: any bytes shown as
// printable lines (BFLT_text), and text carried from one character set
// into another as it is read or written (BFLT_transliterate).
#pragma once

// BFLT_text: every byte that is not printable (kept: 8 to 13 and 32 to
// 126) reads as "."; a newline ends the segment (it is dropped and the
// bytes after it come with the next get segment).  Reading only.
//
// BFLT_transliterate: the control's target and source sub-type fields hold
// the target and source character sets.  It converts directly when the
// character-set cache has a converter for the pair, else through
// UNICODE_UCS2 in two stages (the second made through the stage below and
// linked beneath this one); with no converter either way the open fails
// with text_subtype naming the target set.  A character cut at a segment
// boundary is carried to the next get segment; a character the target set
// cannot hold, or one still cut when the source ends, is
// transliteration_failed.  Reads and writes.

#include <cstdint>

#include "ko_blob_filter.h"

namespace Kolvane {

intptr_t BFLT_text(int16_t action, KoBlobFilterControl* control);
intptr_t BFLT_transliterate(int16_t action, KoBlobFilterControl* control);

}  // namespace Kolvane
