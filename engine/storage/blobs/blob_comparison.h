// blob_comparison.h: the ordering of a blob and another value, which the
// values level reaches through the routine installed here.
#pragma once

// Two blobs compare as the byte streams they hold, however they are cut
// into segments ("abc" in one segment equals "ab" then "c"): the shorter
// stream is padded (blanks for two text blobs, else bytes 0), so trailing
// padding never matters.  Equal ids are the same blob (0, without opening
// either).  Text blobs of different character sets that neither NONE nor
// ASCII make equal would need the character-set level's collation, which
// is not reached from here: `wish_list` + `datnotsup`, as for an array.
// A blob against text compares the same way with the text's bytes; against
// any other value its bytes (up to 1024 bytes, or the other value's length
// + 4 when longer) are read as CHAR and compared with CONV_compare_any.
// Blobs are read in the current engine context's transaction.

#include "engine/data/values/comparison.h"

namespace Kolvane {

// blob must be a BLOB (else `wish_list` + `datnotsup`).
int CONV_compare_blobs(const ValueDescriptor& blob, const ValueDescriptor& other, const ConversionErrors& errors);

// Installs CONV_compare_blobs as the values level's blob comparison.
void BLOB_install_comparison();

}  // namespace Kolvane
