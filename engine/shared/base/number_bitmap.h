// number_bitmap.h: NumberBitmap, the engine's sparse set of non-negative
// 32-bit numbers (record numbers, page sequences, transaction numbers), and
// the BITMAP_ routines that add, test, walk, combine and free them.
#pragma once

// Shape: a two-level tree.  A number v splits into
//   upper slot  v >> 15          (a lower segment covers 32768 numbers)
//   lower slot  (v >> 10) & 31   (a bucket covers 1024 numbers)
//   word        (v >> 5) & 31 of the bucket, bit v & 31 of the word.
// The top node is always an upper node (level 1) whose slot vector, from
// the node's pool, starts with 5 slots and grows: doubling while below the
// slot limit, then to the slot needed + 5.  A lower segment (level 0) has 32
// slots allocated with it.  Either kind of node may be in the one-value
// state, which holds its number in the node and uses no slot, so the common
// one-record result costs one block.
//
// Union and intersection work in place on the operand with the higher
// (union) or lower (intersection) highest slot and leave the other to the
// caller to free.
//
// Invariants:
//   1. A node in state 0 (empty) or 1 (one value) has no present slot.
//   2. count is the number of non-null slots; every non-null slot is at or
//      below highest (highest is 0 when count is 0).
//   3. A bucket's lowest / highest offsets bound every bit ever set in it.
//   4. Lower segments and buckets are never freed one by one from an engine
//      pool: they go to the free lists of the pool that made them and are
//      reset when taken again (a forward walk releases those it finds empty
//      from their start), so adding to a bitmap that has held numbers before
//      allocates nothing.  Pools of other kinds get them back directly.
//
// Widths: the top node's capacity, highest slot and count are 32 bits, so a
// bitmap holding numbers up to 2^31 - 1 (upper slot 65535, capacity 65540
// after the "slot + 5" growth) needs no 16-bit field that could wrap.
//
// A bitmap is used by one thread at a time (the one inside the engine
// scheduler).

#include <cstddef>
#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// Block types.
inline constexpr int16_t kBitmapNodeType = 24;
inline constexpr int16_t kBitmapBucketType = 19;

// Node states.
inline constexpr uint8_t kBitmapEmpty = 0;
inline constexpr uint8_t kBitmapOneValue = 1;
inline constexpr uint8_t kBitmapSet = 2;

// Node levels.
inline constexpr uint8_t kBitmapLower = 0;
inline constexpr uint8_t kBitmapUpper = 1;

// Geometry.
inline constexpr uint32_t kBitmapBucketBits = 1024;
inline constexpr uint32_t kBitmapBucketWords = 32;
inline constexpr uint32_t kBitmapSegmentSlots = 32;
inline constexpr uint32_t kBitmapSegmentNumbers = 32768;
inline constexpr uint32_t kBitmapInitialSlots = 5;
// Upper slots beyond which the top vector grows by "slot + 5" only.
inline constexpr uint32_t kBitmapDefaultSegmentLimit = 16366;

struct BitmapBucket {
    BitmapBucket* next_free = nullptr;  // link on its pool's free list
    BlockPool* pool = nullptr;          // the pool that made it
    // Bounds of the bits ever set since the bucket was cleared (0..1023);
    // lowest > highest while none has been.
    uint16_t lowest = kBitmapBucketBits - 1;
    uint16_t highest = 0;
    uint32_t words[kBitmapBucketWords] = {};
};

// A node: the top of a bitmap (level 1) or one lower segment (level 0).
struct NumberBitmap {
    uint8_t state = kBitmapEmpty;   // kBitmapEmpty / _one_value / _set
    uint8_t level = kBitmapUpper;   // kBitmapUpper / _lower
    uint32_t capacity = 0;          // slots in the vector
    uint32_t highest = 0;           // highest slot in use
    uint32_t count = 0;             // slots in use
    int32_t value = 0;              // the one value (state 1)
    // Upper: NumberBitmap* lower segments; lower: BitmapBucket* buckets.
    void** slots = nullptr;
    NumberBitmap* next_free = nullptr;  // link on its pool's free list (segments)
    BlockPool* pool = nullptr;          // the pool that made it
};

// Sets the process-wide slot limit (at attach and create).
void BITMAP_set_segment_limit(uint32_t limit = kBitmapDefaultSegmentLimit);
uint32_t BITMAP_segment_limit();

// Adds number to *bitmap, making the bitmap in the context's default pool
// (context null: the thread's engine context) when *bitmap is null.  A
// negative number is refused with `random` ("number out of range for a
// bitmap"); std::bad_alloc when memory fails, the members held before are
// all still there.
// BITMAP_add_member is the general way, for every state.
void BITMAP_add_member(EngineContext* context, NumberBitmap** bitmap, int32_t number);
inline void BITMAP_add(EngineContext* context, NumberBitmap** bitmap, int32_t number) {
    // An emptied bitmap's first number (an equality's one record) is set here.
    if (NumberBitmap* top = *bitmap; top && top->state == kBitmapEmpty && number >= 0) {
        top->state = kBitmapOneValue;
        top->value = number;
        return;
    }
    BITMAP_add_member(context, bitmap, number);
}

// Whether number is a member (false for a null bitmap or a negative number).
bool BITMAP_contains(const NumberBitmap* bitmap, int32_t number);

// Removes number; -> whether it was a member.  Segments and buckets stay.
bool BITMAP_clear_member(NumberBitmap* bitmap, int32_t number);

// Direction of BITMAP_next_member.
inline constexpr int kBitmapForward = 0;
inline constexpr int kBitmapBackward = 1;

// The member after *number (forward) or before it (backward) into *number;
// -1 starts at the beginning or the end.  False (and *number unchanged) when
// there is none, for a null or empty bitmap, forward from 2^31 - 1 and
// backward from 0.  A forward walk releases the buckets and segments it
// finds empty from their first number on.
bool BITMAP_next_member(NumberBitmap* bitmap, int32_t* number, int direction);

// The forward walk of BITMAP_next_member a word at a time: the first member
// after *number (-1: from the beginning) and, in *rest, the members after it
// in the same word of 32 numbers (bit n: the number *number + 1 + n).  The
// bitmap is searched, and empty buckets are released, as BITMAP_next_member
// does for the same step; a caller that takes the members in *rest before
// asking again sees the members the member-by-member walk gives, as long as
// the bitmap is not changed meanwhile.
// BITMAP_next_set_member_word is the walk of a bitmap in the set state.
bool BITMAP_next_set_member_word(NumberBitmap* bitmap, int32_t* number, uint32_t* rest);
inline bool BITMAP_next_member_word(NumberBitmap* bitmap, int32_t* number, uint32_t* rest) {
    *rest = 0;
    if (!bitmap)
        return false;
    if (bitmap->state == kBitmapSet)
        return BITMAP_next_set_member_word(bitmap, number, rest);
    // Empty, or the one value (an equality's usual answer), which is never
    // negative: a member after *number when above it.
    if (bitmap->state == kBitmapEmpty || bitmap->value <= *number)
        return false;
    *number = bitmap->value;
    return true;
}

// *a OR *b: one of a and b, the address of the bitmap that holds the union.
// The other operand keeps only what was not moved into the answer and is
// the caller's to free.  Both null: a.  Moved segments stay blocks of the
// pool that made them, which must outlive the answer.  On std::bad_alloc
// (only when a one-value segment is added into a set) both operands are
// left to be freed.
NumberBitmap** BITMAP_union(NumberBitmap** a, NumberBitmap** b);

// *a AND *b: one of a and b holding the intersection, or null when either
// is null or empty or a one-value operand's number is not in the other.
// The operand not answered is left damaged and is the caller's to free.
NumberBitmap** BITMAP_intersect(NumberBitmap** a, NumberBitmap** b);

// The measure the savepoint budget counts: 0 for null, 1 for an empty
// bitmap, else 1 + for each present lower segment 1 + its present buckets.
uint32_t BITMAP_size(NumberBitmap* const* bitmap);

// Empties *bitmap; its segments and buckets go to the free lists
// (BITMAP_clear_slots, for a bitmap that has any).
void BITMAP_clear_slots(NumberBitmap* bitmap);
inline void BITMAP_clear_all(NumberBitmap** bitmap) {
    if (!bitmap || !*bitmap)
        return;
    if ((*bitmap)->count) {
        BITMAP_clear_slots(*bitmap);
        return;
    }
    (*bitmap)->highest = 0;
    (*bitmap)->state = kBitmapEmpty;
}

// Empties the bitmap, releases its slot vector and the node.  Null ignored.
void BITMAP_free(NumberBitmap* bitmap);

}  // namespace Kolvane
