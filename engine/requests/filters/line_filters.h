// line_filters.h: the built-in filters that show system blobs as lines of
// text (sub-type 1): BLR, access control lists, run-time field
// descriptions, record formats and transaction descriptions.
#pragma once

// Each routine has the filter signature of ko_blob_filter.h and reads the
// stage below (control->source) segment by segment.  The lines a routine
// makes are kept in its control's first word and served one per get
// segment; a line longer than the caller's buffer arrives in pieces, each
// answered with 0; KO_FILTER_EOF follows the last line.  Every line made
// also counts in the control's number of segments, total length and
// largest segment.
//
// Nothing outside the bytes the stage below delivered is read: a text is
// printed with its own length, and an item shorter than its fixed data, or
// a length or count that runs past the end, gives a line that says so and
// ends the listing.
//
// BFLT_blr, BFLT_acl and BFLT_transaction_description read the whole
// source at open, into a buffer sized by what arrives.  BFLT_runtime_field
// reads one item per source segment, each whole however long;
// BFLT_format reads the 12-byte descriptors as one stream across segments.
// Writing (create, put segment) and seek answer KO_FILTER_UNSUPPORTED.

#include <cstdint>
#include <new>

#include "common/errors/exceptions.h"
#include "ko_blob_filter.h"
#include "qvapi.h"

namespace Kolvane {

intptr_t BFLT_blr(int16_t action, KoBlobFilterControl* control);
intptr_t BFLT_acl(int16_t action, KoBlobFilterControl* control);
intptr_t BFLT_runtime_field(int16_t action, KoBlobFilterControl* control);
intptr_t BFLT_format(int16_t action, KoBlobFilterControl* control);
intptr_t BFLT_transaction_description(int16_t action, KoBlobFilterControl* control);

// One segment (or the rest of one) from the stage below into buffer:
// passes the control's status vector down and calls its routine with
// action -> its answer; *length the bytes it delivered (never more than
// buffer_length).
intptr_t BFLT_read_source(int16_t action, KoBlobFilterControl* control, uint16_t buffer_length, uint8_t* buffer,
                          uint16_t* length);

// Runs a filter routine's body: memory running out answers virmemexh, an
// engine error its code; nothing is thrown to the routine's caller.
template <typename Body>
intptr_t BFLT_answer(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return qel_virmemexh;
    } catch (const status_exception& error) {
        return error.value();
    }
}

}  // namespace Kolvane
