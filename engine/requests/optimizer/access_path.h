// access_path.h: the description of a compiled request's access path (the
// bytes of request information item 12), written from its loop record
// sources.
#pragma once

// Bytes, per record source (nested sources inside their parent):
//   1                          begin
//   3, n, n bytes              the alias path, or the relation's name
//                              (only when the source has one of them)
//   2, type                    boolean 8, cross 5, first 7, skip 22, indexed 2,
//                              merge 11, sequential 4, sort 6, union 9,
//                              aggregate 10, external file 12, kind 14 13,
//                              kind 15 14, navigational 3, outer join 15,
//                              procedure 21, kinds 20 to 24 16 to 20, other 1
//   inversion                  indexed sources: per node 1 AND / 2 OR (both
//                              sides follow), 3 db-key, 4, n, n bytes the
//                              index's name; navigational sources: the index
//                              walked, 4, n, name
//   procedure                  the procedure's own access path (its loop
//                              sources), or 1, 3, n, name, 2, 4, 0 when its
//                              body has none; nothing inside a procedure's body
//   count, sub-sources         cross, merge (its sort sources), union
//   2, both sides              outer join
//   next                       the source read, when there is one
//   0                          end
// The loop sources are written from the last slot of their vector to the
// first.  A piece that does not fit ends the description: the call then
// answers false with the length written so far (the caller retries with a
// larger buffer).

#include <cstddef>
#include <cstdint>

#include "engine/requests/compiler/compiled_request.h"

namespace Kolvane {

// Writes the access path of request into buffer (length bytes) and its
// length into *written.  -> whether it fitted.
bool OPTZ_describe_plan(EngineContext* context, KEX_REQ* request, uint8_t* buffer, size_t length, size_t* written);

}  // namespace Kolvane
