// wire_status: the status vector a response carries, rewritten for the
// protocol version of the peer that receives it.  Peers below version 10
// know neither warnings nor whole status codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

// Bytes for the texts a converted vector copies (counted strings, and the
// formatted rest of a vector the walk cannot carry cluster by cluster).
inline constexpr size_t kWireStatusTextBytes = 1024;

// A converted vector and the storage of the texts it copied.  Kind 2 words
// the input held keep pointing at the input's texts, so the input must
// outlive the encode of the response.
struct WireStatus {
    WireStatus() = default;
    WireStatus(const WireStatus&) = delete;  // the vector points into `texts`
    WireStatus& operator=(const WireStatus&) = delete;
    QEL_STATUS vector[QEL_STATUS_LENGTH] = {};
    char texts[kWireStatusTextBytes] = {};
};

// Rewrites `input` (QEL_STATUS_LENGTH words, read up to its terminator and
// never past its last word) for a peer of `protocol_version`, cluster by
// cluster:
// - an error (1) or warning (18) code: below version 10 a warning ends the
//   vector there, and a code is sent as its number without the facility
//   bits; its string (2) and number (4) arguments follow as they are, a
//   counted string (3) becomes a string copied into `texts`;
// - an interpreted text (5) as it is;
// - any other kind: the rest of the vector is formatted into one text (5)
//   and the walk stops.
// The result always ends with 0 inside its 20 words: a cluster that would
// not fit is left out with everything after it, and a text that would not
// fit in what is left of `texts` is cut there.
void WIRE_convert_status(const QEL_STATUS* input, uint16_t protocol_version, WireStatus* output);

}  // namespace Kolvane
