// filter_chain.h: blob filter chains: finding the filter for a pair of
// sub-types, building a chain over the lowest stage, reading, writing and
// closing through it, and the fault guard around every call into a filter.
#pragma once

// A chain has two stages (three for a transliteration through
// UNICODE_UCS2): the lowest, the engine's own access to the stored blob
// (blob_filter_access.h), and the filter above it.  Every control block
// comes from the lowest stage (allocate, free) and points at the status
// vector of the call in progress; the top control is what the blob handle
// keeps.
//
// Finding a filter (BFLT_find_filter): the database's list of filters found
// before, else a built-in one (BFLT_builtin_filter), else the RDB$FILTERS
// row of the pair (META_find_blob_filter, whose modules load only from the
// directories the UdfAccess rule allows).  What is found goes to the front
// of the database's list and stays for the life of the database.
//
// Fault guard: every open, create, get segment and put segment of a filter
// runs under the external code's guard (UDF_run_guarded): a fault inside a
// filter writes the server log entry with the filter's fault text and ends
// the server.  A call is never resumed after a fault.
//
// Failures: nofilter with both sub-types when no filter is found (or one
// without a routine, as for sub-type 4); the first error of a failing open
// or create stays in the status vector after what was built is closed.
// Used inside the engine scheduler.

#include <cstdint>
#include <string>

#include "engine/requests/catalogue/metadata_services.h"
#include "engine/storage/blobs/blob.h"
#include "ko_blob_filter.h"

namespace Kolvane {

// The built-in filter of a pair -> a new block in the database's permanent
// pool, or null: only for target 1 and sources 0 to 8 (4 gets a block
// without a routine).
BlobFilter* BFLT_builtin_filter(EngineContext* context, int16_t source_type, int16_t target_type);

// The routine of the built-in table for a source sub-type (target 1), or
// null.
KoBlobFilterRoutine BFLT_builtin_routine(int16_t source_type);

// The fault text of the built-in filter of a source sub-type.
std::string BFLT_builtin_fault_text(int16_t source_type);

// The filter of the pair, as the blob layer finds it -> the block (kept on
// the database's list) or null.
BlobFilter* BFLT_find_filter(EngineContext* context, int16_t source_type, int16_t target_type);

// Builds and opens (create: creates) the chain of filter over the stage
// lowest -> the top control.  *id is the blob to read, or gets the id of
// the blob created.  The transliteration filter (the pair 1, 1) gets the
// character sets in its sub-type fields.  Raises with the chain's status.
KoBlobFilterControl* BFLT_open_through_filter(EngineContext* context, TransactionRecord* transaction, BlobId* id,
                                              const BlobConversion& conversion, KoBlobFilterRoutine lowest,
                                              const BlobFilter* filter, bool create);

// One segment through the chain: read -> the bytes delivered (*partial when
// the segment goes on, *end at the end); write takes length bytes.  Raise
// with the filter's status on failure.
uint16_t BFLT_read_segment(EngineContext* context, KoBlobFilterControl* top, uint8_t* buffer, uint16_t length,
                           bool* partial, bool* end);
void BFLT_write_segment(EngineContext* context, KoBlobFilterControl* top, const uint8_t* bytes, uint16_t length);

// Closes every stage from the top down, each with its own routine, and
// frees each through the lowest stage; nothing is raised.
void BFLT_close_filter(EngineContext* context, KoBlobFilterControl* top);

// Installs the chain behind the blob layer's conversions (engine start).
void BFLT_install_filter_chain();

}  // namespace Kolvane
