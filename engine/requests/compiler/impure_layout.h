// impure_layout.h: the records the compiler places in a request's impure
// area (impure values with or without a count, state sizes) and the
// reservation that keeps each aligned and the area within its limit.
#pragma once

// Every offset counts from the start of the request block and is a multiple
// of 4.  A record that holds a pointer or an 8-byte value is placed on a
// multiple of its own alignment (8 here), so that the executor may use it
// in place; the request block itself starts on such a boundary.
//
// What a node's offset holds (the executor's view of the area):
//   impure value             ImpureValue
//   impure value with count  ImpureValueWithCount
//   descriptor               ValueDescriptor
//   16-bit state             uint16_t
//   32-bit word              uint32_t
//   block state              kBlockStateSize bytes (the executor's BlockState)
//   message buffer           the message's bytes, its format's length rounded up to even
//   declared variable        ImpureValue, then the declared length of value bytes
//   EXECUTE STATEMENT cursor kExecuteTextStateSize bytes

#include <cstddef>
#include <cstdint>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/compiler/compiler_scratch.h"

namespace Kolvane {

// The largest impure counter a request may reach (bytes); beyond it the
// compilation is refused with engine message 226.
inline constexpr uint32_t kImpureAreaLimit = 10485760;
inline constexpr int kImpureAreaLimitMessage = 226;

// ImpureValue flags.
inline constexpr uint16_t kImpureValueCached = 0x1;      // an invariant node's result is held
inline constexpr uint16_t kImpureValueCachedNull = 0x2;  // ... and it was null

// The evaluator's working record of one value node.
struct ImpureValue {
    ValueDescriptor descriptor;
    uint16_t flags = 0;             // kImpureValue*
    CountedString* text = nullptr;  // owned text buffer (capacity, then bytes), kept between evaluations
    union {
        int16_t smallint;
        int32_t integer;
        float real;
        double double_precision;
        int64_t bigint;
        QuadValue quad;
        uint8_t bytes[8];
    } inline_value{};
};

// The same, followed by the count of averages and counting aggregates.
struct ImpureValueWithCount {
    ImpureValue value;
    int32_t count = 0;
};

// The cursor of EXECUTE STATEMENT ... INTO: six words (handles, the output
// area and its buffer, the single-row flag), each as wide as a pointer.
inline constexpr uint32_t kExecuteTextStateSize = 6 * sizeof(void*);

// The state of a node_block: the number of the savepoint that frames it
// and a flags word.
inline constexpr uint32_t kBlockStateSize = 8;

// Alignments of the records above.
inline constexpr uint32_t kImpureRecordAlignment = alignof(ImpureValue);
static_assert(alignof(ImpureValueWithCount) == kImpureRecordAlignment);
static_assert(alignof(ValueDescriptor) <= kImpureRecordAlignment);

// Reserves size bytes on a multiple of alignment (a power of two; below 4
// counts as 4) through CMP_reserve_impure.  -> the offset (0 without a
// scratch record).  A counter that would pass kImpureAreaLimit is refused
// at once with engine message 226, so it never wraps.
uint32_t CMP_reserve_aligned(ParseScratch* scratch, uint32_t size, uint32_t alignment);

// The impure offset of a node that needs no space of its own: the counter
// rounded up to 4 (nothing reserved).
inline uint32_t CMP_reserve_nothing(ParseScratch* scratch) { return CMP_reserve_aligned(scratch, 0, 4); }

}  // namespace Kolvane
