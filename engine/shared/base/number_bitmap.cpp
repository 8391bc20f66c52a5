// number_bitmap.cpp: the sparse number bitmap: adding, testing and removing
// numbers, walking members both ways, union and intersection, the size
// measure, and the recycling of segments and buckets through pool free lists.
#include "engine/shared/base/number_bitmap.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "common/memory/scope_guard.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/shared/base/engine_pool.h"

namespace Kolvane {

namespace {

// Slot number from which grow_top stops doubling a top node's vector. It shapes only how much is
// allocated: grow_top makes room for the slot asked for whatever the limit is. No other data is
// published through it, so relaxed loads and stores are enough.
std::atomic<uint32_t> slot_limit{kBitmapDefaultSegmentLimit};

// A number splits into three parts: the bits from 15 up choose the segment in the top node, bits
// 10 to 14 the bucket in that segment, and the low 10 bits the bit in that bucket. For example
// 40000 is segment 1, offset 7232 in it, which is bucket 7, bit 64. Top nodes and segments share
// the type NumberBitmap, and either can be empty, hold one value without any slots in use, or be a
// set.
constexpr uint32_t kLowerMask = kBitmapSegmentNumbers - 1;  // 0x7fff
constexpr uint32_t kBucketMask = kBitmapBucketBits - 1;     // 0x3ff
constexpr uint32_t kUpperShift = 15;
constexpr uint32_t kBucketShift = 10;
// A segment is one block holding the node and its slots behind it, so releasing the node releases
// the slots too. A top node differs: its slot vector is a separate allocation that can be replaced
// when it grows.
constexpr size_t kSegmentBytes = sizeof(NumberBitmap) + kBitmapSegmentSlots * sizeof(void*);

static_assert(sizeof(NumberBitmap) % alignof(void*) == 0, "a segment's slots follow its node");

// Valid for segments only, whose block was allocated with kSegmentBytes. A top node's block ends
// with the node itself.
void** inline_slots(NumberBitmap* segment) {
    return reinterpret_cast<void**>(reinterpret_cast<char*>(segment) + sizeof(NumberBitmap));
}

NumberBitmap* segment_at(const NumberBitmap* top, uint32_t slot) {
    return static_cast<NumberBitmap*>(top->slots[slot]);
}
BitmapBucket* bucket_at(const NumberBitmap* segment, uint32_t slot) {
    return static_cast<BitmapBucket*>(segment->slots[slot]);
}

// offset is the bit within the bucket, 0 to 1023: the upper five bits choose the 32-bit word, the
// lower five the bit in it. Bit 70 is word 2, bit 6.
bool bucket_test(const BitmapBucket* bucket, uint32_t offset) {
    return (bucket->words[offset >> 5] >> (offset & 31)) & 1u;
}

// ---- buckets and segments: taken from and given back to the free lists ----

BitmapBucket* take_bucket(BlockPool* pool) {
    // A pool may have no free lists; then each bucket is allocated here and released directly in
    // release_bucket.
    BitmapFreeLists* lists = EPOOL_bitmap_free_lists(pool);
    void* memory;
    if (lists && lists->buckets) {
        memory = lists->buckets;
        // The link must be read now, because the construction below overwrites the recycled
        // bucket, next_free included.
        lists->buckets = lists->buckets->next_free;
    } else {
        memory = pool->allocate(sizeof(BitmapBucket), kBitmapBucketType);
    }
    // Constructing anew clears the bits and bounds left from the bucket's earlier use. Without
    // that, old members would show up in the new set.
    auto* bucket = new (memory) BitmapBucket{};
    bucket->pool = pool;
    return bucket;
}

// The bucket goes back to the pool it recorded when taken, not to that of the bitmap now holding
// it: a union can move buckets from one bitmap to another.
void release_bucket(BitmapBucket* bucket) {
    BitmapFreeLists* lists = EPOOL_bitmap_free_lists(bucket->pool);
    if (!lists) {
        BlockPool::release(bucket);
        return;
    }
    bucket->next_free = lists->buckets;
    lists->buckets = bucket;
}

NumberBitmap* take_segment(BlockPool* pool) {
    BitmapFreeLists* lists = EPOOL_bitmap_free_lists(pool);
    void* memory;
    if (lists && lists->segments) {
        memory = lists->segments;
        lists->segments = lists->segments->next_free;
    } else {
        memory = pool->allocate(kSegmentBytes, kBitmapNodeType);
    }
    auto* segment = new (memory) NumberBitmap{};
    segment->level = kBitmapLower;
    segment->capacity = kBitmapSegmentSlots;
    segment->slots = inline_slots(segment);
    // Constructing the node does not touch the slots behind it. A recycled segment could still
    // hold stale pointers there, so they are cleared separately.
    std::memset(segment->slots, 0, kBitmapSegmentSlots * sizeof(void*));
    segment->pool = pool;
    return segment;
}

// Lowers highest to the highest present slot after slot was emptied.
void forget_slot(NumberBitmap* node, uint32_t slot) {
    // The slot must be occupied, since count drops without a test. The item itself is not
    // released: the caller has released it or keeps a pointer to it.
    node->slots[slot] = nullptr;
    --node->count;
    if (node->count == 0) {
        node->highest = 0;
        return;
    }
    // Only losing the highest slot moves the bound. With slots 3 and 9 present, emptying 9 walks
    // down to 3, while emptying 3 leaves 9. The walk ends at a present slot because count is still
    // above zero.
    if (slot == node->highest) {
        while (node->highest > 0 && !node->slots[node->highest])
            --node->highest;
    }
}

// The slot must be empty before the call, or count would include it twice. On a node without items
// highest is taken from slot alone, so an older value cannot survive.
void note_slot(NumberBitmap* node, uint32_t slot, void* item) {
    node->slots[slot] = item;
    node->highest = node->count == 0 ? slot : std::max(node->highest, slot);
    ++node->count;
}

// Empties a lower segment: its buckets go back, it is state 0.
void empty_segment(NumberBitmap* segment) {
    // A one-value segment has count 0 and no buckets, so it skips the loop and only its state
    // changes.
    if (segment->count) {
        for (uint32_t i = 0; i <= segment->highest; ++i) {
            if (BitmapBucket* bucket = bucket_at(segment, i))
                release_bucket(bucket);
            segment->slots[i] = nullptr;
        }
    }
    segment->count = 0;
    segment->highest = 0;
    segment->state = kBitmapEmpty;
}

void release_segment(NumberBitmap* segment) {
    // The buckets have to go back first: take_segment clears the slots of a recycled segment, and
    // buckets still hanging there would be lost.
    empty_segment(segment);
    BitmapFreeLists* lists = EPOOL_bitmap_free_lists(segment->pool);
    if (!lists) {
        BlockPool::release(segment);
        return;
    }
    segment->next_free = lists->segments;
    lists->segments = segment;
}

// Releases every segment of a top node; it keeps its slot vector.
void empty_top(NumberBitmap* top) {
    if (top->count) {
        for (uint32_t s = 0; s <= top->highest && s < top->capacity; ++s) {
            if (NumberBitmap* segment = segment_at(top, s))
                release_segment(segment);
            // The vector stays in use, so released segments must not remain reachable through it.
            top->slots[s] = nullptr;
        }
    }
    top->count = 0;
    top->highest = 0;
    top->state = kBitmapEmpty;
}

// ---- adding ----

// Sets bit (0..1023) of a bucket and widens its bounds to it.
inline void mark_bit(BitmapBucket* bucket, uint32_t bit) {
    // The bounds only ever widen here, and clearing a bit does not narrow them. No set bit lies
    // outside lowest to highest, but the bits at the bounds themselves may be clear.
    bucket->words[bit >> 5] |= 1u << (bit & 31);
    bucket->lowest = static_cast<uint16_t>(std::min<uint32_t>(bucket->lowest, bit));
    bucket->highest = static_cast<uint16_t>(std::max<uint32_t>(bucket->highest, bit));
}

// The bucket is taken before the segment is changed. If the allocation throws, the segment still
// holds just what it held before.
void set_bit(NumberBitmap* segment, uint32_t offset) {
    const uint32_t slot = offset >> kBucketShift;
    BitmapBucket* bucket = bucket_at(segment, slot);
    if (!bucket) {
        bucket = take_bucket(segment->pool);
        note_slot(segment, slot, bucket);
    }
    mark_bit(bucket, offset & kBucketMask);
}

// Adds offset (0..32767) to a lower segment.  A failure while a one-value
// segment turns into a set leaves it holding its one value, no buckets.
void add_lower(NumberBitmap* segment, uint32_t offset) {
    // A segment climbs from empty to one value to set. The first two states need no bucket, so a
    // segment with a single member costs no more than its own block.
    switch (segment->state) {
    case kBitmapEmpty:
        segment->state = kBitmapOneValue;
        segment->value = static_cast<int32_t>(offset);
        return;
    case kBitmapOneValue: {
        if (static_cast<uint32_t>(segment->value) == offset)
            return;
        // The second set_bit may need another bucket and throw after the first one has succeeded.
        // The guard then gives back what was taken; value is not touched on the way, so restoring
        // the state is enough.
        auto undo = make_scope_guard([&] {
            const uint8_t state = segment->state;
            empty_segment(segment);
            segment->state = state;
        });
        set_bit(segment, static_cast<uint32_t>(segment->value));
        set_bit(segment, offset);
        undo.dismiss();
        // The state changes last. Until then the segment still counts as holding one value, which
        // is what the guard restores.
        segment->state = kBitmapSet;
        return;
    }
    default:
        set_bit(segment, offset);
    }
}

// Gives the top node room for slot: doubling below the limit (at most to
// the limit), the slot + 5 at or above it.
void grow_top(NumberBitmap* top, uint32_t slot) {
    // Read once, so that a change of the limit by another thread cannot come between the
    // comparison and the capping.
    const uint32_t limit = slot_limit.load(std::memory_order_relaxed);
    uint64_t capacity;
    if (slot >= limit) {
        // From the limit on growth is only a little beyond the need: with a limit of 20, slot 25
        // gives a capacity of 30.
        capacity = uint64_t{slot} + 5;
    } else {
        // With capacity 8, slot 17 and a limit of 20, doubling gives 16 and then 32, which is
        // capped to 20. The cap still leaves room, because slot is below the limit in this branch.
        capacity = top->capacity ? top->capacity : 1;
        while (capacity <= slot)
            capacity *= 2;
        capacity = std::min<uint64_t>(capacity, limit);
    }
    // The new vector is complete before the old one is released, so a failed allocation leaves the
    // top node unchanged. The part beyond the old capacity is cleared because a null slot is what
    // marks a missing segment.
    auto** slots = static_cast<void**>(top->pool->allocate(capacity * sizeof(void*), 0));
    if (top->capacity)
        std::memcpy(slots, top->slots, top->capacity * sizeof(void*));
    std::memset(slots + top->capacity, 0, (capacity - top->capacity) * sizeof(void*));
    BlockPool::release(top->slots);
    top->slots = slots;
    top->capacity = static_cast<uint32_t>(capacity);
}

// The general way in: makes room in the vector, creates the segment if it is missing, then adds
// the low 15 bits to it. A segment created here takes its first number as one value, which
// allocates nothing more and so cannot fail halfway.
void insert_upper(NumberBitmap* top, uint32_t number) {
    const uint32_t slot = number >> kUpperShift;
    if (slot >= top->capacity)
        grow_top(top, slot);
    NumberBitmap* segment = segment_at(top, slot);
    if (!segment) {
        segment = take_segment(top->pool);
        note_slot(top, slot, segment);
    }
    add_lower(segment, number & kLowerMask);
}

// Adds a number to an existing top node.
void add_to_top(NumberBitmap* top, uint32_t number) {
    // Goes through the same three states as add_lower, one level up: a bitmap with a single member
    // has no segments at all.
    switch (top->state) {
    case kBitmapEmpty:
        top->state = kBitmapOneValue;
        top->value = static_cast<int32_t>(number);
        return;
    case kBitmapOneValue: {
        // Adding the same number again must not turn the node into a set.
        if (static_cast<uint32_t>(top->value) == number)
            return;
        // If either insertion throws, the segments built so far are released. empty_top leaves
        // value alone, so the old member is still there when the state is put back.
        auto undo = make_scope_guard([&] {
            // Back to the one value alone.
            empty_top(top);
            top->state = kBitmapOneValue;
        });
        // Both numbers are inserted while the state is still one value. If they share a segment,
        // the second insertion turns that segment into a set as well.
        insert_upper(top, static_cast<uint32_t>(top->value));
        insert_upper(top, number);
        undo.dismiss();
        top->state = kBitmapSet;
        return;
    }
    default:
        insert_upper(top, number);
    }
}

// Adds a number to a top node in the set state when its bucket is there
// already, as a range's numbers mostly come: only what set_bit does at the
// end of the general way.  -> false when the bucket is not there.
inline bool add_in_bucket(NumberBitmap* top, uint32_t number) {
    // A quick test of the path down to the bucket. It allocates nothing and changes nothing unless
    // the bucket is found, so after false the caller can go the general way with the same number.
    const uint32_t slot = number >> kUpperShift;
    const NumberBitmap* segment = slot < top->capacity ? segment_at(top, slot) : nullptr;
    // A one-value segment is refused, because its value would first have to be moved into a
    // bucket.
    if (!segment || segment->state != kBitmapSet)
        return false;
    BitmapBucket* bucket = bucket_at(segment, (number & kLowerMask) >> kBucketShift);
    if (!bucket)
        return false;
    mark_bit(bucket, number & kBucketMask);
    return true;
}

// Builds an empty top node from two blocks, the node and its slot vector. The caller sets the
// state and the first value.
NumberBitmap* make_top(BlockPool* pool) {
    void* memory = pool->allocate(sizeof(NumberBitmap), kBitmapNodeType);
    void** slots;
    {
        // If the vector cannot be allocated, the node's block would have no owner, so the guard
        // releases it.
        auto undo = make_scope_guard([&] { BlockPool::release(memory); });
        slots = static_cast<void**>(pool->allocate(kBitmapInitialSlots * sizeof(void*), 0));
        undo.dismiss();
    }
    auto* top = new (memory) NumberBitmap{};
    std::memset(slots, 0, kBitmapInitialSlots * sizeof(void*));
    top->slots = slots;
    top->capacity = kBitmapInitialSlots;
    top->pool = pool;
    return top;
}

// ---- membership ----

bool lower_contains(const NumberBitmap* segment, uint32_t offset) {
    switch (segment->state) {
    case kBitmapEmpty:
        return false;
    case kBitmapOneValue:
        return static_cast<uint32_t>(segment->value) == offset;
    default: {
        const BitmapBucket* bucket = bucket_at(segment, offset >> kBucketShift);
        return bucket && bucket_test(bucket, offset & kBucketMask);
    }
    }
}

// ---- walking ----

// The lowest bit at or above from, -1 when none.
int bucket_next(const BitmapBucket* bucket, uint32_t from) {
    // Bounds the wrong way round mark a bucket that never had a bit set.
    if (bucket->lowest > bucket->highest)
        return -1;
    from = std::max<uint32_t>(from, bucket->lowest);
    for (uint32_t w = from >> 5; w <= static_cast<uint32_t>(bucket->highest >> 5); ++w) {
        uint32_t bits = bucket->words[w];
        // Only the first word is cut: from 37 starts in word 1 and drops bits 0 to 4, that is the
        // numbers 32 to 36. Later words count in full.
        if (w == from >> 5)
            bits &= ~0u << (from & 31);
        if (bits)
            return static_cast<int>(w * 32 + static_cast<uint32_t>(std::countr_zero(bits)));
    }
    return -1;
}

// The highest bit at or below from, -1 when none.
int bucket_prior(const BitmapBucket* bucket, uint32_t from) {
    if (bucket->lowest > bucket->highest || from < bucket->lowest)
        return -1;
    from = std::min<uint32_t>(from, bucket->highest);
    // The index is signed so that stepping below word 0 ends the loop rather than wrapping round.
    for (int w = static_cast<int>(from >> 5); w >= static_cast<int>(bucket->lowest >> 5); --w) {
        uint32_t bits = bucket->words[w];
        // Keeps the bits up to from in the first word: for 37 the mask is 0x3f, the numbers 32 to
        // 37. With bit 31 the whole word counts, and the shift by 32 that the mask would need is
        // undefined.
        if (static_cast<uint32_t>(w) == from >> 5 && (from & 31) != 31)
            bits &= (1u << ((from & 31) + 1)) - 1;
        if (bits)
            return w * 32 + 31 - std::countl_zero(bits);
    }
    return -1;
}

// The first member at or above offset; buckets searched from their first
// bit and found empty are released.
bool lower_next(NumberBitmap* segment, uint32_t offset, uint32_t* found) {
    if (segment->state == kBitmapEmpty)
        return false;
    if (segment->state == kBitmapOneValue) {
        if (static_cast<uint32_t>(segment->value) < offset)
            return false;
        *found = static_cast<uint32_t>(segment->value);
        return true;
    }
    const uint32_t first = offset >> kBucketShift;
    // count and highest are read again on each turn, because forget_slot below can lower them
    // while the loop runs.
    for (uint32_t i = first; segment->count && i <= segment->highest; ++i) {
        BitmapBucket* bucket = bucket_at(segment, i);
        if (!bucket)
            continue;
        // Only the bucket that offset falls in is entered partway; those after it are searched
        // from bit 0.
        const uint32_t from = i == first ? (offset & kBucketMask) : 0;
        const int bit = bucket_next(bucket, from);
        if (bit >= 0) {
            *found = (i << kBucketShift) | static_cast<uint32_t>(bit);
            return true;
        }
        // Finding nothing from bit 5 on says nothing of bits 0 to 4, so only a search from bit 0
        // proves the bucket empty. This is where buckets emptied by BITMAP_clear_member are given
        // back.
        if (from == 0) {
            release_bucket(bucket);
            forget_slot(segment, i);
        }
    }
    return false;
}

// The downward search leaves empty buckets in place: the segment is const here, and releasing is
// left to the upward walk.
bool lower_prior(const NumberBitmap* segment, uint32_t offset, uint32_t* found) {
    if (segment->state == kBitmapEmpty)
        return false;
    if (segment->state == kBitmapOneValue) {
        if (static_cast<uint32_t>(segment->value) > offset)
            return false;
        *found = static_cast<uint32_t>(segment->value);
        return true;
    }
    if (!segment->count)
        return false;
    const uint32_t first = offset >> kBucketShift;
    // Starting at highest skips slots known to be empty. Only the bucket that offset falls in is
    // cut at its bit; lower buckets are searched down from bit 1023.
    for (int i = static_cast<int>(std::min(first, segment->highest)); i >= 0; --i) {
        const BitmapBucket* bucket = bucket_at(segment, static_cast<uint32_t>(i));
        if (!bucket)
            continue;
        const uint32_t from = static_cast<uint32_t>(i) == first ? (offset & kBucketMask) : kBucketMask;
        const int bit = bucket_prior(bucket, from);
        if (bit >= 0) {
            *found = (static_cast<uint32_t>(i) << kBucketShift) | static_cast<uint32_t>(bit);
            return true;
        }
    }
    return false;
}

bool top_next(NumberBitmap* top, uint32_t start, uint32_t* found) {
    if (top->state == kBitmapEmpty)
        return false;
    if (top->state == kBitmapOneValue) {
        if (static_cast<uint32_t>(top->value) < start)
            return false;
        *found = static_cast<uint32_t>(top->value);
        return true;
    }
    const uint32_t first = start >> kUpperShift;
    for (uint32_t s = first; top->count && s <= top->highest && s < top->capacity; ++s) {
        NumberBitmap* segment = segment_at(top, s);
        if (!segment)
            continue;
        // Start 40000 searches segment 1 from offset 7232 and each later segment from 0. A segment
        // entered partway is not released even if nothing is found, since it may have members
        // below the offset.
        const uint32_t offset = s == first ? (start & kLowerMask) : 0;
        uint32_t low;
        if (lower_next(segment, offset, &low)) {
            *found = (s << kUpperShift) | low;
            return true;
        }
        if (offset == 0) {
            // Searched from its first number and nothing found: empty.
            release_segment(segment);
            forget_slot(top, s);
        }
    }
    return false;
}

bool top_prior(const NumberBitmap* top, uint32_t start, uint32_t* found) {
    if (top->state == kBitmapEmpty)
        return false;
    if (top->state == kBitmapOneValue) {
        if (static_cast<uint32_t>(top->value) > start)
            return false;
        *found = static_cast<uint32_t>(top->value);
        return true;
    }
    if (!top->count)
        return false;
    const uint32_t first = start >> kUpperShift;
    // start can lie far above the last segment, as it does when a downward walk begins at
    // INT32_MAX. The minimum keeps the slot index inside the vector.
    const uint32_t last = std::min({first, top->highest, top->capacity - 1});
    for (int64_t s = last; s >= 0; --s) {
        const NumberBitmap* segment = segment_at(top, static_cast<uint32_t>(s));
        if (!segment)
            continue;
        const uint32_t offset = static_cast<uint32_t>(s) == first ? (start & kLowerMask) : kLowerMask;
        uint32_t low;
        if (lower_prior(segment, offset, &low)) {
            *found = (static_cast<uint32_t>(s) << kUpperShift) | low;
            return true;
        }
    }
    return false;
}

// ---- union and intersection of lower segments ----

bool is_empty(const NumberBitmap* node) { return !node || node->state == kBitmapEmpty; }

// Unites two lower segments into one of them, which is answered; the other
// keeps what was not moved.
NumberBitmap* unite_lower(NumberBitmap* target, NumberBitmap* source) {
    if (is_empty(target))
        return source;
    if (is_empty(source))
        return target;
    // A one-value segment has no buckets to merge, so its value is added to the other. When the
    // target is the single one, the set in source becomes the answer and BITMAP_union exchanges
    // the two slots.
    if (source->state == kBitmapOneValue) {
        add_lower(target, static_cast<uint32_t>(source->value));
        return target;
    }
    if (target->state == kBitmapOneValue) {
        add_lower(source, static_cast<uint32_t>(target->value));
        return source;
    }
    for (uint32_t i = 0; source->count && i <= source->highest; ++i) {
        BitmapBucket* from = bucket_at(source, i);
        if (!from)
            continue;
        BitmapBucket* into = bucket_at(target, i);
        if (!into) {
            // A bucket the target lacks is moved, not copied. The source lets go of it first, so
            // that it is never owned by both and released twice.
            forget_slot(source, i);
            note_slot(target, i, from);
            continue;
        }
        // Where both have the bucket the bits are merged, and the source's bucket stays with the
        // source.
        for (uint32_t w = 0; w < kBitmapBucketWords; ++w)
            into->words[w] |= from->words[w];
        // The bounds must cover the bits just merged in, or the walks would skip them.
        into->lowest = std::min(into->lowest, from->lowest);
        into->highest = std::max(into->highest, from->highest);
    }
    return target;
}

// Intersects two lower segments into one of them, which is answered; null
// when the intersection is empty.  Buckets the other lacks, and buckets
// that come out empty, go back to the free list.
NumberBitmap* intersect_lower(NumberBitmap* result, NumberBitmap* other) {
    if (is_empty(result) || is_empty(other))
        return nullptr;
    // The single value is the whole intersection if the other segment contains it. Answering that
    // segment itself avoids cutting the set down; when it is other's, BITMAP_intersect exchanges
    // the slots.
    if (result->state == kBitmapOneValue)
        return lower_contains(other, static_cast<uint32_t>(result->value)) ? result : nullptr;
    if (other->state == kBitmapOneValue)
        return lower_contains(result, static_cast<uint32_t>(other->value)) ? other : nullptr;
    for (uint32_t i = 0; result->count && i <= result->highest; ++i) {
        BitmapBucket* into = bucket_at(result, i);
        if (!into)
            continue;
        const BitmapBucket* with = bucket_at(other, i);
        uint32_t any = 0;
        if (with) {
            for (uint32_t w = 0; w < kBitmapBucketWords; ++w)
                any |= (into->words[w] &= with->words[w]);
        }
        // Bits that survive in some word keep the bucket. Its bounds are left as they are: they
        // may now be wider than needed, which costs the walks a few empty words but no members.
        if (!any) {
            release_bucket(into);
            forget_slot(result, i);
        }
    }
    return result->count ? result : nullptr;
}

}  // namespace

// A limit of 0 restores the default. Vectors already allocated keep their size; the new limit
// counts from the next growth.
void BITMAP_set_segment_limit(uint32_t limit) {
    slot_limit.store(limit ? limit : kBitmapDefaultSegmentLimit, std::memory_order_relaxed);
}

uint32_t BITMAP_segment_limit() { return slot_limit.load(std::memory_order_relaxed); }

void BITMAP_add_member(EngineContext* context, NumberBitmap** bitmap, int32_t number) {
    // Members are kept as int32_t and a negative number has no slot, so it is refused before
    // anything is allocated.
    if (number < 0)
        ERRS_raise_text("number out of range for a bitmap");
    NumberBitmap* top = *bitmap;
    if (!top) {
        if (!context)
            context = ENG_current_context();
        // The pool matters only for a new bitmap. An existing one goes on allocating from the pool
        // recorded in its nodes.
        BlockPool* pool = context ? context->default_pool : nullptr;
        if (!pool)
            throw std::bad_alloc();
        // The caller's pointer is set only after the node is complete, so a failed allocation
        // leaves it null.
        top = make_top(pool);
        top->state = kBitmapOneValue;
        top->value = number;
        *bitmap = top;
        return;
    }
    // The quick way is tried only on a set, which add_in_bucket takes for granted. Every other
    // case, and a missing bucket, goes through add_to_top.
    if (top->state != kBitmapSet || !add_in_bucket(top, static_cast<uint32_t>(number)))
        add_to_top(top, static_cast<uint32_t>(number));
}

bool BITMAP_contains(const NumberBitmap* bitmap, int32_t number) {
    if (!bitmap || number < 0)
        return false;
    switch (bitmap->state) {
    case kBitmapEmpty:
        return false;
    case kBitmapOneValue:
        return bitmap->value == number;
    default: {
        const uint32_t slot = static_cast<uint32_t>(number) >> kUpperShift;
        // highest stays 0 when there are no segments, so count has to be tested as well. A number
        // beyond the last segment is answered without reading the slot vector.
        if (!bitmap->count || slot > bitmap->highest || slot >= bitmap->capacity)
            return false;
        const NumberBitmap* segment = segment_at(bitmap, slot);
        return segment && lower_contains(segment, static_cast<uint32_t>(number) & kLowerMask);
    }
    }
}

// Answers whether the number was a member. It removes only the member: segments and buckets that
// become empty stay in their slots until an upward walk finds them, so clearing during a walk
// frees nothing under it.
bool BITMAP_clear_member(NumberBitmap* bitmap, int32_t number) {
    if (!bitmap || number < 0)
        return false;
    if (bitmap->state == kBitmapEmpty)
        return false;
    if (bitmap->state == kBitmapOneValue) {
        if (bitmap->value != number)
            return false;
        bitmap->state = kBitmapEmpty;
        return true;
    }
    const uint32_t slot = static_cast<uint32_t>(number) >> kUpperShift;
    if (!bitmap->count || slot > bitmap->highest || slot >= bitmap->capacity)
        return false;
    NumberBitmap* segment = segment_at(bitmap, slot);
    if (!segment)
        return false;
    const uint32_t offset = static_cast<uint32_t>(number) & kLowerMask;
    if (segment->state == kBitmapEmpty)
        return false;
    if (segment->state == kBitmapOneValue) {
        if (static_cast<uint32_t>(segment->value) != offset)
            return false;
        // The segment stays in its slot with no members, so it is still counted by BITMAP_size and
        // can take a new number without an allocation.
        segment->state = kBitmapEmpty;
        return true;
    }
    BitmapBucket* bucket = bucket_at(segment, offset >> kBucketShift);
    const uint32_t bit = offset & kBucketMask;
    if (!bucket || !bucket_test(bucket, bit))
        return false;
    // The bucket's bounds and the counts stay as they are. A set whose last bit is cleared here
    // therefore still has the set state, and only a walk shows that it has no members.
    bucket->words[bit >> 5] &= ~(1u << (bit & 31));
    return true;
}

namespace {

// The first member at or above start when it lies in the same word of the
// same bucket as start (a walk's usual step), else false: what top_next
// finds then, with nothing to release on the way.  *rest: the members after
// it in that word (bit n: found + 1 + n).
bool next_in_word(const NumberBitmap* top, uint32_t start, uint32_t* found, uint32_t* rest) {
    // Each test here rejects a path that would need top_next's search. False means only that the
    // short way does not apply, not that there is no further member.
    if (top->state != kBitmapSet)
        return false;
    const uint32_t upper = start >> kUpperShift;
    if (upper > top->highest || upper >= top->capacity)
        return false;
    const NumberBitmap* segment = segment_at(top, upper);
    const uint32_t lower = (start >> kBucketShift) & (kBitmapSegmentSlots - 1);
    if (!segment || segment->state != kBitmapSet || lower > segment->highest)
        return false;
    const BitmapBucket* bucket = bucket_at(segment, lower);
    if (!bucket)
        return false;
    const uint32_t bit = start & kBucketMask;
    // Drops the bits below start. With 72 and 75 as members and start 70, the word covers 64 to
    // 95, bits 8 and 11 remain, and the lowest gives 72.
    const uint32_t bits = bucket->words[bit >> 5] & (~0u << (bit & 31));
    if (!bits)
        return false;
    // In the same example the rest is the word shifted by 9, which leaves bit 2 for 75: 72 + 1 +
    // 2. For bit 31 nothing can follow, and a shift by 32 would be undefined.
    const auto at = static_cast<uint32_t>(std::countr_zero(bits));
    *found = (start & ~uint32_t{31}) + at;
    *rest = at == 31 ? 0 : bits >> (at + 1);
    return true;
}

// The members after found in its word, found having just been reached by
// top_next (every node on the way to it is there).
uint32_t rest_of_word(const NumberBitmap* top, uint32_t found) {
    // A single value has no followers, and a member at bit 31 is the last of its word; the shift
    // below would then be by 32.
    if (top->state != kBitmapSet || (found & 31) == 31)
        return 0;
    const NumberBitmap* segment = segment_at(top, found >> kUpperShift);
    if (segment->state != kBitmapSet)
        return 0;
    const BitmapBucket* bucket = bucket_at(segment, (found >> kBucketShift) & (kBitmapSegmentSlots - 1));
    return bucket->words[(found & kBucketMask) >> 5] >> ((found & 31) + 1);
}

// The forward step of BITMAP_next_member, with the rest of the found
// member's word when rest is given.
bool next_forward(NumberBitmap* bitmap, int32_t* number, uint32_t* rest) {
    // There is no number after INT32_MAX, and adding 1 to it would overflow.
    if (*number == INT32_MAX)
        return false;
    // A negative number starts the walk at 0; otherwise the search begins just after the last
    // member reached.
    const uint32_t start = *number < 0 ? 0 : static_cast<uint32_t>(*number) + 1;
    uint32_t found;
    uint32_t bits = 0;
    if (bitmap->state != kBitmapSet) {
        // Empty, or the one value (an equality's usual answer).
        if (bitmap->state == kBitmapEmpty || static_cast<uint32_t>(bitmap->value) < start)
            return false;
        found = static_cast<uint32_t>(bitmap->value);
    } else if (!next_in_word(bitmap, start, &found, &bits)) {
        // Nothing found leaves number unchanged. On success number is set to the found member
        // alone, also when rest reports more: a caller that uses those members has to advance
        // number past them, or the next call finds them again.
        if (!top_next(bitmap, start, &found))
            return false;
        if (rest)
            bits = rest_of_word(bitmap, found);
    }
    if (rest)
        *rest = bits;
    *number = static_cast<int32_t>(found);
    return true;
}

}  // namespace

bool BITMAP_next_member(NumberBitmap* bitmap, int32_t* number, int direction) {
    if (!bitmap)
        return false;
    if (direction == kBitmapForward)
        return next_forward(bitmap, number, nullptr);
    // Nothing lies below 0. A negative number is the start of the downward walk and is taken as
    // the top of the range, so INT32_MAX itself can be found.
    if (*number == 0)
        return false;
    const uint32_t start = *number < 0 ? static_cast<uint32_t>(INT32_MAX) : static_cast<uint32_t>(*number) - 1;
    uint32_t found;
    if (!top_prior(bitmap, start, &found))
        return false;
    *number = static_cast<int32_t>(found);
    return true;
}

bool BITMAP_next_set_member_word(NumberBitmap* bitmap, int32_t* number, uint32_t* rest) {
    *rest = 0;
    return bitmap && next_forward(bitmap, number, rest);
}

NumberBitmap** BITMAP_union(NumberBitmap** a, NumberBitmap** b) {
    // The answer is the caller's own variable that now holds the union, not a new bitmap. The
    // other one stays with the caller to free, and its contents are no longer to be relied on,
    // since its segments and buckets may have been moved.
    if (is_empty(*a))
        return b;
    if (is_empty(*b))
        return a;
    // One value is simply added to the other bitmap, which may turn that one into a set.
    if ((*a)->state == kBitmapOneValue) {
        add_to_top(*b, static_cast<uint32_t>((*a)->value));
        return b;
    }
    if ((*b)->state == kBitmapOneValue) {
        add_to_top(*a, static_cast<uint32_t>((*b)->value));
        return a;
    }
    // Uniting into the bitmap that reaches higher means its vector has a slot for each segment of
    // the source, so it need not grow.
    NumberBitmap** answer = (*a)->highest >= (*b)->highest ? a : b;
    NumberBitmap* target = *answer;
    NumberBitmap* source = answer == a ? *b : *a;
    // The target's capacity is above its highest slot, which is at least
    // the source's.
    for (uint32_t s = 0; source->count && s <= source->highest; ++s) {
        NumberBitmap* from = segment_at(source, s);
        if (!from)
            continue;
        NumberBitmap* into = segment_at(target, s);
        if (!into) {
            // The whole segment changes owner with its buckets. It leaves the source first, so
            // that freeing the source later does not release it again.
            forget_slot(source, s);
            note_slot(target, s, from);
            continue;
        }
        // Both slots were occupied and stay so after the exchange, so neither node's count nor
        // highest needs changing.
        if (unite_lower(into, from) == from) {
            // The source's segment holds the union: swap, so that the
            // source keeps the leftover for its owner to free.
            target->slots[s] = from;
            source->slots[s] = into;
        }
    }
    return answer;
}

NumberBitmap** BITMAP_intersect(NumberBitmap** a, NumberBitmap** b) {
    // Null means no common member. Two sets always get one of the two back, even when no segment
    // survives, so a non-null answer does not prove that there are members.
    if (is_empty(*a) || is_empty(*b))
        return nullptr;
    if ((*a)->state == kBitmapOneValue)
        return BITMAP_contains(*b, (*a)->value) ? a : nullptr;
    if ((*b)->state == kBitmapOneValue)
        return BITMAP_contains(*a, (*b)->value) ? b : nullptr;
    // No common member can lie above the lower of the two highest slots, so cutting down that
    // bitmap leaves fewer segments to visit.
    NumberBitmap** answer = (*a)->highest <= (*b)->highest ? a : b;
    NumberBitmap* result = *answer;
    NumberBitmap* other = answer == a ? *b : *a;
    for (uint32_t s = 0; result->count && s <= result->highest; ++s) {
        NumberBitmap* segment = segment_at(result, s);
        if (!segment)
            continue;
        // A slot the other bitmap lacks counts as having no members, and the result's segment
        // there is released below.
        NumberBitmap* with = other->count && s <= other->highest ? segment_at(other, s) : nullptr;
        NumberBitmap* kept = with ? intersect_lower(segment, with) : nullptr;
        if (!kept) {
            release_segment(segment);
            forget_slot(result, s);
        } else if (kept == with) {
            // The other's one-value segment is the intersection here. The exchange gives it to the
            // result and leaves the larger segment with the other bitmap, whose owner frees it.
            result->slots[s] = with;
            other->slots[s] = segment;
        }
    }
    return answer;
}

// Counts nodes and buckets, not members: 1 for the top node, 1 for each segment and 1 for each
// bucket. A one-value segment and a set with 3 buckets give 1 + 1 + 4 = 6. Emptied segments and
// buckets count until they are released.
uint32_t BITMAP_size(NumberBitmap* const* bitmap) {
    if (!bitmap || !*bitmap)
        return 0;
    const NumberBitmap* top = *bitmap;
    uint32_t size = 1;
    if (top->state != kBitmapSet || !top->count)
        return size;
    for (uint32_t s = 0; s <= top->highest && s < top->capacity; ++s) {
        if (const NumberBitmap* segment = segment_at(top, s))
            size += 1 + (segment->state == kBitmapSet ? segment->count : 0);
    }
    return size;
}

// Empties the bitmap for another use. The top node and its vector stay, so adding numbers again
// can start without allocating them.
void BITMAP_clear_slots(NumberBitmap* bitmap) {
    if (bitmap)
        empty_top(bitmap);
}

void BITMAP_free(NumberBitmap* bitmap) {
    if (!bitmap)
        return;
    // The segments are reached through the vector and the vector through the node, so they are
    // released in this order. Segments and buckets can go to the free lists, while the vector and
    // the top node go straight back to the pool: the node has no slots behind it and could not
    // serve as a segment.
    empty_top(bitmap);
    BlockPool::release(bitmap->slots);
    BlockPool::release(bitmap);
}

}  // namespace Kolvane
