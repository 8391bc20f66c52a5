// blr_printer.h: the BLR lister: a request string as readable text, one verb
// per line with its operands, indented by nesting, each line tagged with the
// offset of its first byte (vtd__list_blr, declared in qvapi.h).
#pragma once

// The lister reads only the length bytes it is given and never past them:
// a string that ends before its end of command, nests deeper than
// kBlrMaxNesting, or holds a byte the table cannot read ends the listing
// with an error line (offset 0) and the result -1.  The lines printed before
// the error have gone to the routine already.
//
// Lines: "blr_version4," or "blr_version5," (offset 0), then the statement
// (three blanks of indentation per level), then "blr_eoc" at the offset of
// the end byte.  With mode non-zero, numbers print as chr(n) for host
// languages that build BLR from characters.

#include <cstddef>
#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

// Deepest nesting of verbs the lister follows.
inline constexpr int kBlrMaxNesting = 256;

}  // namespace Kolvane
