// plan_text.h: the PLAN text of a compiled request, written from the
// engine's description of its access path (request information item 12).
#pragma once

// Access-path bytes, one each unless stated:
//   0        end of a stream block: the level drops by one (not below 0)
//   1        begin of a stream block: at level 0 a line feed and "PLAN "
//   2 type   the stream's type: 2 and 13 indexed (" INDEX (" names ")"),
//            3 navigational (" ORDER " name), 4 and 12 sequential
//            (" NATURAL"), 5 and 15 cross join ("JOIN (" with a count of
//            sub-streams), 11 merge ("MERGE (" with a count), 6 sort
//            ("SORT (" its sub-stream ")"; nothing for the sort of a
//            union), 9 union (a count; each member after the first starts
//            a line of its own); other types write nothing
//   3 n name a relation: "(" when outside a join, "," between members
// Index names: 1 (and) and 2 (or) with two further index items, 3 (db key)
// nothing, 4 n name an index; any other byte ends the conversion as a text
// that does not fit.
//
// A relation's stream closes with ")" outside a join; inside one it counts
// the join's members down, and the join closes when they are all written.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kolvane {

enum class PlanTextResult { written, overflow };

// Converts length bytes of access path into text of at most limit
// characters (replacing text).  A path that ends inside an item ends the
// text there.  -> overflow when the text would pass the limit or an index
// item is unknown (text then holds what was written before).
PlanTextResult PLAN_text_of_access_path(const uint8_t* path, size_t length, size_t limit, std::string* text);

}  // namespace Kolvane
