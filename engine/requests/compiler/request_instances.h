// request_instances.h: instances of a compiled request by recursion level
// (each with its own impure area) and the database's caches of compiled
// internal requests, which hand out an idle request or instance.
#pragma once

// An instance is a request block of the level-0 request's size in the
// level-0 request's pool; it shares the tree, the pool and the read-only
// vectors (variables, loop record sources, invariants), so that unwinding
// an instance finds and closes every stream it opened; the access list and
// the resources stay with the level-0 request alone.  Instances are made
// once per level, never freed on their own, and go with the pool.
//
// The caches: kDbbInternalRequestSlots slots for the engine's own requests
// over the catalogue and kDbbDdlRequestSlots for the DDL executor's, in the
// database record; each call site owns its number.  The database's
// request-cache section (a leaf lock) makes look-up, idle test and
// reservation (kRequestReserved, cleared by the executor's unwind) one
// step, so two threads never get the same request or instance.
//
// The calling pattern of an internal request:
//   KEX_REQ* request = CMP_cached_request(context, number, RequestCacheKind::internal);
//   if (!request) request = CMP_compile2(context, blr, length, true);
//   ... start, send, receive until the end, or unwind ...
//   CMP_store_cached_request(context, number, RequestCacheKind::internal, request);

#include <cstdint>

#include "engine/requests/compiler/compiled_request.h"

namespace Kolvane {

// The highest recursion level an instance can have (the largest level a
// 16-bit signed level of the interface names).
inline constexpr uint16_t kCmpMaxRequestLevel = 32767;
// Uses of one cached request at once: the request and its instances of
// levels 1 to kCmpMaxCachedUses - 1.
inline constexpr uint16_t kCmpMaxCachedUses = 128;

enum class RequestCacheKind : int { internal = 1, ddl = 2 };

// The request's instance for level: the request itself for 0, the existing
// instance, else a new one, running under the context's attachment.  With
// check_access the request's access (and for a procedure's body, execute on
// the procedure) is demanded again before a new instance is made; a refusal
// is thrown and nothing changes.  A level above kCmpMaxRequestLevel is
// `req_depth_exceeded` with that limit.
KEX_REQ* CMP_instance_for_level(EngineContext* context, KEX_REQ* request, uint16_t level, bool check_access);

// An idle cached request of that number, or its first idle instance of
// levels 1 to kCmpMaxCachedUses - 1 (made when missing), reserved and tied
// to the context's attachment (the caller unties it when it gives it back);
// null when none was stored yet (nothing is reserved then).  All busy:
// `no_meta_update` with `req_depth_exceeded` (kCmpMaxCachedUses).  A
// number beyond the kind's slots is refused with `random`.
KEX_REQ* CMP_cached_request(EngineContext* context, uint16_t number, RequestCacheKind kind);

// Stores the request in its slot when the slot is still empty.  -> whether
// it was stored (false: another request holds the slot and stays there).
bool CMP_store_cached_request(EngineContext* context, uint16_t number, RequestCacheKind kind, KEX_REQ* request);

// The request held in a slot (null: none); for tests and the release of
// the caches.
KEX_REQ* CMP_cached_slot(EngineContext* context, uint16_t number, RequestCacheKind kind);

}  // namespace Kolvane
