// request_build.h: compiling a BLR request into a KEX_REQ in a pool of its
// own, and building the request from a parsed scratch record.
#pragma once

// What a failure leaves behind: nothing.  CMP_compile2 deletes the new pool
// (or frees the built request, which deletes it) on every error, and
// CMP_build_request gives back every existence use it took before it
// failed; the error propagates unchanged (an allocation failure as
// std::bad_alloc).

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/requests/compiler/compiled_request.h"

namespace Kolvane {

// Parses (through the metadata cache's names) and builds a request in a new
// engine pool, then demands its access.  With internal, the request is
// internal (kRequestInternal) and notes no access items.  The context's
// default pool is the same on return as on entry.
KEX_REQ* CMP_compile2(EngineContext* context, const uint8_t* blr, size_t length, bool internal);

// CMP_compile2 that lets inspect look at the built request while its parse
// scratch record still stands (tools and tests that describe its nodes).
KEX_REQ* CMP_compile_inspected(EngineContext* context, const uint8_t* blr, size_t length, bool internal,
                               const std::function<void(ParseScratch*, KEX_REQ*)>& inspect);

// CMP_compile2 of a request that is not internal, its access items noted
// but not demanded: a procedure's body, whose items every request that
// runs the procedure demands in the procedure's name.
KEX_REQ* CMP_compile_unchecked(EngineContext* context, const uint8_t* blr, size_t length);

// Runs both passes over the scratch record's tree and builds the request in
// the context's default pool: record accesses, access list, variables and
// resources taken over from the scratch record, every resource held, loop
// record sources and invariants in vectors.  An impure area beyond
// kCmpMaxImpureSize is engine message 226; a relation dropped meanwhile is
// `relnotdef`; an unknown resource kind is bugcheck 219.  The context's
// current request is cleared meanwhile and restored.
KEX_REQ* CMP_build_request(EngineContext* context, ParseScratch* scratch);

}  // namespace Kolvane
