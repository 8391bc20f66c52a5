// event_blocks.h: the public builders of event blocks and the count
// changes between two of them (declared in qvapi.h: qel_event_block,
// qel_event_block_array, qel_event_block_s, qel_event_counts).
#pragma once

// The blocks are built by the runtime's parameter-block routines, so that
// the event manager and the API read one layout; the builders here only
// take the public arguments (a 16-bit count, names as variable arguments
// or as an array of fixed fields).

#include "qvapi.h"
