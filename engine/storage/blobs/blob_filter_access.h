// blob_filter_access.h: the lowest stage of a blob filter chain, the
// engine's own access to the stored blob, in the shape of a filter routine
// (ko_blob_filter.h).
#pragma once

// The stage reads its transaction (TransactionRecord*) and blob id
// (BlobId*) from the control and runs in the calling thread's engine
// context.  Actions:
//   open (0)         opens the stored blob (source = its handle) and copies
//                    its total length, largest segment and count
//   get segment (1)  -> 0, KO_FILTER_SEGMENT when the segment goes on,
//                    KO_FILTER_EOF at the end
//   close (2)        closes the blob
//   create (3)       creates a blob (its id to *blob_id)
//   put segment (4)  appends buffer's segment_length bytes
//   allocate (5)     -> the address of a zero-filled control in the
//                    transaction's pool (0 when none is there)
//   free (6)         gives that control back
//   seek (7)         words[0] the mode, words[1] the offset -> 0
// Any other action answers KO_FILTER_UNSUPPORTED.  A failure inside the
// engine answers its primary code with the status in control->status.

#include <cstdint>

#include "ko_blob_filter.h"

namespace Kolvane {

// Block type of a control block.
inline constexpr int16_t kBlobFilterControlType = 72;

intptr_t BLOB_filter_access(int16_t action, KoBlobFilterControl* control);

}  // namespace Kolvane
