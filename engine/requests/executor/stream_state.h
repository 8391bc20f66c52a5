// stream_state.h: the working storage every record source keeps at its
// impure offset, its flag bits, and the steps the source modules take on
// the sources below them (open, fetch, close) without including each other.
#pragma once

// Layout at a source's impure offset (the optimizer reserves the bytes in
// the right column; every offset is a multiple of kImpureRecordAlignment):
//
//   kind                    struct             bytes  after the flags word
//   boolean                 BooleanImpure      16     the record format its test was
//                                                     found to read only values of
//                                                     (format number + 1; 0: none),
//                                                     its plans in the request's
//                                                     pool (BooleanPlans)
//   cross, outer            SourceImpure       8      (unused)
//   sequential              SourceImpure       8      (unused)
//   first, skip             CountImpure        16     the 64-bit counter
//   indexed                 IndexedImpure      24     position, kept bitmap, the
//                                                     members after the position in
//                                                     its word of the bitmap
//   union                   UnionImpure        8      current branch (2 x member)
//   aggregate               AggregateImpure    8      group state
//   navigational            NavigationImpure   16     its state in the request's pool
//   procedure               ProcedureImpure    12     its run state in the request's pool
//   sort                    SortImpure         16     the sort (sorter.h)
//   merge of n rivers       MergeImpure        48n+56 the join's run state (merge_streams.cpp)
//
// The navigational and procedure sources keep their larger state (the
// scan's place and key buffers; the instance of the procedure's request
// and its message buffer) in a block of the request's pool that the
// impure word points at: the space the optimizer reserves for them then
// holds whatever the pointer's width is.  The sort source's flags word and
// handle take 8 bytes where pointers are 4 bytes wide and 16 here; its
// reservation follows the pointer.  The procedure's pointer sits at
// offset 4 of its 12 bytes and is read and written by copying, since the
// slot is not aligned for it.
//
// Flags word (every kind): kRsbFirst, kRsbOpen, kRsbSingularProbe,
// kRsbSingularEnd, kRsbRestart, kRsbBooleanOnPage (boolean); the outer
// join adds its own four bits.

#include <cstdint>
#include <cstring>

#include "engine/requests/compiler/compiled_request.h"
#include "engine/requests/compiler/stream_block.h"
#include "engine/shared/base/number_bitmap.h"

namespace Kolvane {

// Fetch directions.  Only the navigational, sequential, indexed, FIRST and
// SKIP kinds honour prior and current; the others always move forward.
enum class FetchDirection : int { next = 0, prior = 1, current = 2 };

// Source flags (SourceImpure::flags).
inline constexpr uint32_t kRsbFirst = 0x1;            // first fetch pending
inline constexpr uint32_t kRsbOpen = 0x8;
inline constexpr uint32_t kRsbSingularProbe = 0x80;   // a singular source looks for a second row
inline constexpr uint32_t kRsbSingularEnd = 0x100;    // at end after its one row
inline constexpr uint32_t kRsbRestart = 0x400;        // a sequential scan starts again from the first record
inline constexpr uint32_t kRsbBooleanOnPage = 0x800;  // a boolean tested with its scan's page held
// Outer join.
inline constexpr uint32_t kRsbOuterPartner = 0x2;     // the current outer row found a partner
inline constexpr uint32_t kRsbOuterNeedRow = 0x4;     // a new outer row is needed
inline constexpr uint32_t kRsbOuterRowRead = 0x20;    // at least one outer row was read
inline constexpr uint32_t kRsbOuterSecondPhase = 0x40;  // a full join delivers its unmatched inner rows

// Cross join: advance the first sub-source instead of the last (the
// optimizer's distinct-keys bit, which a cross takes from its first
// sub-source).
inline constexpr uint16_t kSourceCrossFirst = kSourceDistinctKeys;

struct SourceImpure {
    uint32_t flags = 0;
    uint32_t spare = 0;
};
static_assert(sizeof(SourceImpure) == 8);

struct BooleanPlans;  // evaluator.h

struct BooleanImpure {
    uint32_t flags = 0;
    uint32_t spare = 0;
    BooleanPlans* plans = nullptr;  // made at the first fetch that tests a row
};
static_assert(sizeof(BooleanImpure) == 16);

struct CountImpure {
    uint32_t flags = 0;
    uint32_t spare = 0;
    int64_t count = 0;  // FIRST: rows still to deliver; SKIP: rows to pass + 1
};
static_assert(sizeof(CountImpure) == 16);

struct IndexedImpure {
    uint32_t flags = 0;
    int32_t position = -1;           // the last record number taken from the bitmap
    NumberBitmap** bitmap = nullptr;  // kept from the inversion (in its node's impure area)
    // Bit n: position + 1 + n is a member (BITMAP_next_member_word), kept by
    // a forward walk so that the next members of one word are taken without
    // the bitmap's search; 0 after an open and a backward step.
    uint32_t word_rest = 0;
};
static_assert(sizeof(IndexedImpure) <= 24);

struct UnionImpure {
    uint32_t flags = 0;
    uint32_t branch = 0;  // argument index of the current member's source
};
static_assert(sizeof(UnionImpure) == 8);

struct AggregateImpure {
    uint32_t flags = 0;
    uint16_t state = 0;  // AggregateState (statistics.h)
    uint16_t spare = 0;
};
static_assert(sizeof(AggregateImpure) == 8);

struct NavigationRun;  // record_streams.cpp

struct NavigationImpure {
    uint32_t flags = 0;
    uint32_t spare = 0;
    NavigationRun* run = nullptr;  // made at the first open, kept with the request
};
static_assert(sizeof(NavigationImpure) <= 16);

struct ProcedureRun;  // procedure_stream.cpp

inline constexpr uint32_t kProcedureImpureSize = 12;

// The procedure source's impure bytes: the flags word, then an unaligned
// pointer to its run state.
inline ProcedureRun* RSE_procedure_run(uint8_t* impure) {
    ProcedureRun* run = nullptr;
    std::memcpy(&run, impure + sizeof(uint32_t), sizeof run);
    return run;
}
inline void RSE_set_procedure_run(uint8_t* impure, ProcedureRun* run) {
    std::memcpy(impure + sizeof(uint32_t), &run, sizeof run);
}
static_assert(sizeof(uint32_t) + sizeof(ProcedureRun*) <= kProcedureImpureSize);

struct SortHandle;  // sorter.h

struct SortImpure {
    uint32_t flags = 0;
    uint32_t spare = 0;
    SortHandle* sort = nullptr;  // from the sort's begin to its end
};
static_assert(sizeof(SortImpure) <= 16);

struct MergeRun;  // merge_streams.cpp

struct MergeImpure {
    uint32_t flags = 0;
    uint32_t spare = 0;
    MergeRun* run = nullptr;  // made at open, freed at close
};
static_assert(sizeof(MergeImpure) <= 56);

// The flags word of a source.
inline uint32_t* RSE_flags_of(KEX_REQ* request, const StreamBlock* source) {
    return reinterpret_cast<uint32_t*>(request->impure_at(source->impure_offset));
}

// What a source module does to the sources below it: the record streams
// pass their own entries (the common fetch, not RSE_get_record: a source
// below another is neither counted nor locked on its own).
struct StreamSteps {
    void (*open)(EngineContext* context, StreamBlock* source);
    bool (*fetch)(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction);
    void (*close)(EngineContext* context, StreamBlock* source);
    // One fetch of a sequential scan (a plain one, not singular) as fetch
    // makes it, that may leave the record's data page held (RAF_PAGE_KEPT):
    // the kept page is released before the quantum's end reaches a
    // reschedule point and when the scan ends; the caller releases it
    // (REC_release_kept_page) before anything it does may fetch a page,
    // wait or give the engine up, and on any error.
    bool (*fetch_keeping_page)(EngineContext* context, KEX_REQ* request, StreamBlock* scan);
};

}  // namespace Kolvane
