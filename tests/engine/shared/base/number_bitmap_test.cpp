// number_bitmap_test.cpp: the sparse number bitmap against std::set (random
// operations with a fixed seed, numbers up to 2^31 - 1), the slot and bucket
// boundaries, the one-value shortcut, union and intersection, the size
// measure, the recycling of segments, growth and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "engine/shared/base/engine_pool.h"
#include "engine/shared/base/number_bitmap.h"
#include "tests/engine/shared/engine_harness.h"

using namespace Kolvane;

namespace {

// Checks the sparse bitmap by building it through BITMAP_add and comparing what its walks, lookups
// and set operations give with a sorted std::set. Each test gets a fresh fixture whose own pool is
// the context's default pool, so the bitmaps are made there and their bytes can be counted. The
// walk helpers turn a bitmap into a vector, once by members, once by words and once backward, and
// the tests compare these vectors. Forward walks also release segments and buckets they find
// empty, so the order of walks and BITMAP_size checks matters. A number n lies in slot n / 32768,
// there in a bucket of 1024 numbers, and there in a word of 32 bits.
class NumberBitmaps : public ::testing::Test {
protected:
    // The harness is told not to enter the engine, so it neither enables threads nor acquires the
    // scheduler; the context alone is enough here.
    NumberBitmaps() : harness_({.enter_engine = false}) {
        pool_ = EPOOL_create_pool(nullptr);
        context()->default_pool = pool_;
    }
    ~NumberBitmaps() override {
        // The heap failure and the segment limit outlive a bitmap, so they are reset here and not
        // in the tests: a failed ASSERT leaves a test early and would otherwise carry its setting
        // into the next one.
        MEM_fail_heap_after(-1);
        BITMAP_set_segment_limit();
        // The context must stop pointing at the pool before the pool is deleted. The harness is
        // still alive here, as members are destroyed after this body.
        context()->default_pool = harness_.database()->permanent_pool;
        EPOOL_delete_pool(nullptr, pool_);
    }

    EngineContext* context() { return harness_.context(); }

    // Adds the numbers in ascending order. The first BITMAP_add creates the bitmap, so an empty
    // set gives nullptr, which the tests use as the absent bitmap.
    NumberBitmap* make(const std::set<int32_t>& numbers) {
        NumberBitmap* bitmap = nullptr;
        for (int32_t n : numbers)
            BITMAP_add(context(), &bitmap, n);
        return bitmap;
    }

    static std::vector<int32_t> forward(NumberBitmap* bitmap) {
        std::vector<int32_t> members;
        // The start is exclusive, so -1 is what lets the walk find 0. Each successful step
        // overwrites n with the member found, which is the start of the next step.
        for (int32_t n = -1; BITMAP_next_member(bitmap, &n, kBitmapForward);)
            members.push_back(n);
        return members;
    }
    // The walk an index stream makes: a word's members are taken from the
    // rest BITMAP_next_member_word gave before the bitmap is asked again.
    static std::vector<int32_t> forward_by_words(NumberBitmap* bitmap) {
        std::vector<int32_t> members;
        int32_t n = -1;
        uint32_t rest = 0;
        for (;;) {
            if (rest) {
                // Bit k of rest stands for the number n + 1 + k, counted from the current n. With
                // members 3 and 5, n is 3 and rest is 2: skip is 1, n becomes 3 + 1 + 1 = 5, and
                // rest becomes 2 >> 2 = 0, so the bitmap is asked next.
                const int skip = std::countr_zero(rest);
                n += skip + 1;
                // For skip 31 the shift would be by 32, the full width of the type, which C++
                // leaves undefined; nothing is left above that bit, so 0 is the right rest.
                rest = skip == 31 ? 0 : rest >> (skip + 1);
            } else if (!BITMAP_next_member_word(bitmap, &n, &rest)) {
                break;
            }
            members.push_back(n);
        }
        return members;
    }
    static std::vector<int32_t> backward(NumberBitmap* bitmap) {
        std::vector<int32_t> members;
        // Going backward, -1 does not mean "below everything" but "start at the highest member";
        // from any other start the walk gives members strictly below it.
        for (int32_t n = -1; BITMAP_next_member(bitmap, &n, kBitmapBackward);)
            members.push_back(n);
        return members;
    }

    Kolvane::test::EngineHarness harness_;
    BlockPool* pool_ = nullptr;
};

constexpr int32_t kMax = INT32_MAX;

std::vector<int32_t> as_vector(const std::set<int32_t>& numbers) { return {numbers.begin(), numbers.end()}; }

}  // namespace

TEST_F(NumberBitmaps, OneValueShortcutUsesNoBucketsUntilASecondNumber) {
    NumberBitmap* bitmap = nullptr;
    // 40000 / 32768 is 1, so this number belongs to slot 1, while the 7 added later belongs to
    // slot 0. As long as it is alone, the top node holds it directly and count stays 0.
    BITMAP_add(context(), &bitmap, 40000);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(BlockPool::owner_of(bitmap), pool_);
    EXPECT_EQ(bitmap->state, kBitmapOneValue);
    EXPECT_EQ(bitmap->count, 0u);
    const int64_t one_value_bytes = pool_->bytes_in_use();

    // A second number in another segment: both segments hold one value each,
    // still no bucket.
    BITMAP_add(context(), &bitmap, 7);
    EXPECT_EQ(bitmap->state, kBitmapSet);
    EXPECT_EQ(bitmap->count, 2u);
    // The size counts 1 for the top node, 1 for each segment and 1 for each bucket: here 1 + 2
    // segments, as a segment with a single value has no bucket.
    EXPECT_EQ(BITMAP_size(&bitmap), 3u);
    EXPECT_TRUE(BITMAP_contains(bitmap, 40000)) << "the first number was put back into the tree";
    EXPECT_TRUE(BITMAP_contains(bitmap, 7));
    for (uint32_t s : {0u, 1u})
        EXPECT_EQ(static_cast<NumberBitmap*>(bitmap->slots[s])->state, kBitmapOneValue) << s;
    EXPECT_GT(pool_->bytes_in_use(), one_value_bytes);

    // A second number in one segment makes its first bucket.
    BITMAP_add(context(), &bitmap, 8);
    // 7 and 8 share slot 0, so this segment leaves the one-value state and gets one bucket for
    // both; the total size goes from 3 to 4.
    auto* segment = static_cast<NumberBitmap*>(bitmap->slots[0]);
    EXPECT_EQ(segment->state, kBitmapSet);
    EXPECT_EQ(segment->count, 1u);
    EXPECT_EQ(BITMAP_size(&bitmap), 4u);
    EXPECT_EQ(forward(bitmap), (std::vector<int32_t>{7, 8, 40000}));

    // Adding a member again changes nothing.
    BITMAP_add(context(), &bitmap, 8);
    EXPECT_EQ(forward(bitmap), (std::vector<int32_t>{7, 8, 40000}));
    BITMAP_free(bitmap);
}

TEST_F(NumberBitmaps, SlotAndBucketBoundaries) {
    // Each pair lies on both sides of a boundary; a bitmap holds the pair and
    // nothing around it.
    struct Case {
        int32_t low, high;
        uint32_t high_slot;
    };
    const Case cases[] = {
        {1023, 1024, 0},              // bucket 0 / bucket 1
        {31, 32, 0},                  // word 0 / word 1
        {32767, 32768, 1},            // upper slot 0 / slot 1
        {32768 * 31 - 1, 32768 * 31, 31},
        {kMax - 1, kMax, 65535},      // the last number of the last slot
        {0, kMax, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.low << " / " << c.high);
        NumberBitmap* bitmap = make({c.low, c.high});
        // The highest slot follows from the larger number alone: 32768 * 31 is the first number of
        // slot 31, and 2^31 - 1 divided by 32768 gives 65535.
        EXPECT_EQ(bitmap->highest, c.high_slot);
        EXPECT_TRUE(BITMAP_contains(bitmap, c.low));
        EXPECT_TRUE(BITMAP_contains(bitmap, c.high));
        // Below 0 and above the largest number there is no neighbour to ask about; for kMax the
        // addition would also overflow.
        if (c.low > 0) {
            EXPECT_FALSE(BITMAP_contains(bitmap, c.low - 1));
        }
        if (c.high < kMax) {
            EXPECT_FALSE(BITMAP_contains(bitmap, c.high + 1));
        }
        EXPECT_EQ(forward(bitmap), (std::vector<int32_t>{c.low, c.high}));
        EXPECT_EQ(backward(bitmap), (std::vector<int32_t>{c.high, c.low}));

        int32_t n = c.low;
        // The start is a member itself and must not be returned again, so the step from low has to
        // land on high, across the boundary.
        ASSERT_TRUE(BITMAP_next_member(bitmap, &n, kBitmapForward));
        EXPECT_EQ(n, c.high);
        EXPECT_FALSE(BITMAP_next_member(bitmap, &n, kBitmapForward));
        EXPECT_EQ(n, c.high) << "a failed step leaves the number";
        ASSERT_TRUE(BITMAP_next_member(bitmap, &n, kBitmapBackward));
        EXPECT_EQ(n, c.low);

        EXPECT_TRUE(BITMAP_clear_member(bitmap, c.high));
        // The result of clearing tells whether the number was there, so a second clearing of the
        // same number gives false.
        EXPECT_FALSE(BITMAP_clear_member(bitmap, c.high));
        EXPECT_EQ(forward(bitmap), std::vector<int32_t>{c.low});
        BITMAP_free(bitmap);
    }
}

TEST_F(NumberBitmaps, WordWalkGivesTheMembersOfTheMemberWalk) {
    // The last bit of a word, both sides of word, bucket and slot
    // boundaries, a full word, the one value, and the top of the range.
    std::vector<std::set<int32_t>> cases = {
        {},
        {7},
        {kMax},
        {31},
        {0, 31},
        {30, 31, 32},
        {31, 32, 63, 64},
        {1023, 1024},
        {32767, 32768, 32769},
        {kMax - 32, kMax - 31, kMax - 1, kMax},
    };
    std::set<int32_t> full_word;
    for (int32_t n = 64; n < 96; ++n)
        full_word.insert(n);
    cases.push_back(full_word);
    std::mt19937 random(20261229);
    for (int round = 0; round < 6; ++round) {
        // Dense runs like a range's record numbers, with gaps.
        std::set<int32_t> numbers;
        const auto base = static_cast<int32_t>(random() % 100000);
        for (int32_t n = base; n < base + 3000; ++n)
            if (random() % 4)
                numbers.insert(n);
        cases.push_back(numbers);
    }
    for (const std::set<int32_t>& numbers : cases) {
        SCOPED_TRACE(testing::Message() << numbers.size() << " members from "
                                        << (numbers.empty() ? -1 : *numbers.begin()));
        NumberBitmap* bitmap = make(numbers);
        EXPECT_EQ(forward_by_words(bitmap), as_vector(numbers));
        // From inside the walk too: the rest holds what follows the number.
        for (int32_t from : numbers) {
            int32_t n = from;
            // rest starts as a nonzero value so that the check for 0 after a failed step proves
            // that the call wrote it.
            uint32_t rest = 1;
            auto after = numbers.upper_bound(from);
            const bool there = BITMAP_next_member_word(bitmap, &n, &rest);
            ASSERT_EQ(there, after != numbers.end()) << from;
            if (!there) {
                EXPECT_EQ(rest, 0u);
                continue;
            }
            ASSERT_EQ(n, *after);
            uint32_t expected = 0;
            // Builds the rest by hand from the later members in the same word. For {31, 32, 63,
            // 64} and a start of 31, n is 32, 63 sets bit 63 - 32 - 1 = 30, and 64 is left out
            // because it lies in the next word.
            for (auto it = std::next(after); it != numbers.end() && *it / 32 == n / 32; ++it)
                expected |= 1u << (*it - n - 1);
            EXPECT_EQ(rest, expected) << from;
        }
        BITMAP_free(bitmap);
    }
    int32_t n = -1;
    uint32_t rest = 1;
    EXPECT_FALSE(BITMAP_next_member_word(nullptr, &n, &rest));
    EXPECT_EQ(rest, 0u);
}

// A probe empties its bitmap and adds its one record again and again: the
// bitmap emptied from each shape takes its next numbers as a new one does,
// and the word walk of one value answers from every start around it.
TEST_F(NumberBitmaps, EmptiedBitmapsTakeNumbersAsNewOnes) {
    const std::vector<std::set<int32_t>> shapes = {{}, {9}, {0, 31, 40000}, {kMax}};
    for (const std::set<int32_t>& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.size() << " members before");
        // make would give nullptr for an empty set, and there would be no node to empty. So the
        // empty shape is made by adding 1 and removing it again.
        NumberBitmap* bitmap = make(shape.empty() ? std::set<int32_t>{1} : shape);
        if (shape.empty())
            BITMAP_clear_member(bitmap, 1);
        const BlockPool* pool = bitmap->pool;
        BITMAP_clear_all(&bitmap);
        EXPECT_EQ(bitmap->state, kBitmapEmpty);
        EXPECT_EQ(BITMAP_size(&bitmap), 1u);
        EXPECT_EQ(forward_by_words(bitmap), std::vector<int32_t>{});
        for (const int32_t value : {0, 5, 31, 32768, kMax}) {
            // Clearing comes before each add, so every value meets an emptied bitmap and must end
            // as a one-value bitmap, whatever was there before.
            BITMAP_clear_all(&bitmap);
            BITMAP_add(context(), &bitmap, value);
            EXPECT_EQ(bitmap->state, kBitmapOneValue);
            EXPECT_EQ(bitmap->pool, pool) << "the same node";
            EXPECT_EQ(BITMAP_size(&bitmap), 1u);
            // The starts are 64 bits wide because value + 1 would overflow int32_t for kMax; that
            // one start is then skipped.
            for (const int64_t start : {int64_t{-1}, int64_t{0}, int64_t{value} - 1, int64_t{value},
                                        int64_t{value} + 1, int64_t{kMax} - 1, int64_t{kMax}}) {
                if (start > kMax)
                    continue;
                const auto from = static_cast<int32_t>(start);
                int32_t n = from;
                uint32_t rest = 1;
                const bool there = BITMAP_next_member_word(bitmap, &n, &rest);
                // With a single member the answer depends only on whether it lies above the
                // exclusive start: for value 5, a start of 4 finds it and a start of 5 does not. A
                // failed step leaves n as it was.
                EXPECT_EQ(there, value > from) << value << " from " << from;
                EXPECT_EQ(n, there ? value : from);
                EXPECT_EQ(rest, 0u);
            }
            EXPECT_TRUE(BITMAP_contains(bitmap, value));
        }
        // A second number after the one value makes the set, as for a new bitmap.
        BITMAP_clear_all(&bitmap);
        // The first two numbers lie in different slots and force the change from one value to a
        // set; the repeats must then change nothing.
        for (const int32_t n : {40000, 3, 40000, 3})
            BITMAP_add(context(), &bitmap, n);
        EXPECT_EQ(bitmap->state, kBitmapSet);
        EXPECT_EQ(forward_by_words(bitmap), (std::vector<int32_t>{3, 40000}));
        BITMAP_clear_all(&bitmap);
        EXPECT_EQ(forward(bitmap), std::vector<int32_t>{});
        EXPECT_EQ(BITMAP_size(&bitmap), 1u);
        EXPECT_EQ(harness_.error_of([&] { BITMAP_add(context(), &bitmap, -1); }), qel_random);
        EXPECT_EQ(bitmap->state, kBitmapEmpty) << "a negative number is refused in an emptied bitmap too";
        BITMAP_free(bitmap);
    }
    NumberBitmap* none = nullptr;
    BITMAP_clear_all(&none);
    BITMAP_clear_all(nullptr);
    EXPECT_EQ(none, nullptr);
}

TEST_F(NumberBitmaps, WordWalkReleasesWhatTheMemberWalkReleases) {
    NumberBitmap* by_members = make({0, 1, 2, 1500, 40000, 40001, 100000});
    NumberBitmap* by_words = make({0, 1, 2, 1500, 40000, 40001, 100000});
    // Removal empties bucket 0 and the bucket of segment 1 but keeps both in place, so there is
    // something for the walks to release.
    for (NumberBitmap* bitmap : {by_members, by_words})
        for (int32_t n : {0, 1, 2, 40000, 40001})
            BITMAP_clear_member(bitmap, n);
    EXPECT_EQ(forward(by_members), (std::vector<int32_t>{1500, 100000}));
    EXPECT_EQ(forward_by_words(by_words), (std::vector<int32_t>{1500, 100000}));
    // Both walks have to run to their end before this comparison, since the release happens while
    // they pass the empty parts.
    EXPECT_EQ(BITMAP_size(&by_words), BITMAP_size(&by_members));
    EXPECT_EQ(by_words->count, by_members->count);
    BITMAP_free(by_members);
    BITMAP_free(by_words);
}

TEST_F(NumberBitmaps, AddsIntoABucketThatIsThereKeepItsBounds) {
    // The order of the adds after the bucket is made: the backward search
    // and the walk read only between the bucket's bounds.
    const std::vector<std::vector<int32_t>> orders = {
        {500, 900, 100, 1023, 0},
        {1024 + 5, 1024 + 1000, 1024 + 3, 1024 + 999},
        {40000, 40001, 39999, 32768, 65535},
        {kMax, kMax - 1023, kMax - 512},
    };
    for (const std::vector<int32_t>& order : orders) {
        SCOPED_TRACE(order.front());
        NumberBitmap* bitmap = nullptr;
        std::set<int32_t> expected;
        for (int32_t n : order) {
            BITMAP_add(context(), &bitmap, n);
            expected.insert(n);
        }
        EXPECT_EQ(forward(bitmap), as_vector(expected));
        std::vector<int32_t> reversed = as_vector(expected);
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(backward(bitmap), reversed);
        for (int32_t n : expected) {
            // The start is exclusive, so n + 1 should lead straight back to n: for 100 in the
            // first order the start is 101 and the answer 100. kMax has no successor and is its
            // own start, so its answer is the member before it.
            int32_t above = n + (n < kMax ? 1 : 0);
            auto it = expected.lower_bound(above);
            const bool there = BITMAP_next_member(bitmap, &above, kBitmapBackward);
            ASSERT_EQ(there, it != expected.begin()) << n;
            if (there) {
                EXPECT_EQ(above, *std::prev(it)) << n;
            }
        }
        BITMAP_free(bitmap);
    }
}

TEST_F(NumberBitmaps, WalkEndsAndEmptyBitmaps) {
    NumberBitmap* bitmap = make({5, 70000, 3});
    int32_t n = -1;
    ASSERT_TRUE(BITMAP_next_member(bitmap, &n, kBitmapBackward));
    EXPECT_EQ(n, 70000) << "backward from -1 starts at the highest member";
    // Unlike -1, a start of 0 is an ordinary one, and nothing lies below it.
    n = 0;
    EXPECT_FALSE(BITMAP_next_member(bitmap, &n, kBitmapBackward));
    n = kMax;
    EXPECT_FALSE(BITMAP_next_member(bitmap, &n, kBitmapForward));
    n = 3;
    EXPECT_FALSE(BITMAP_next_member(bitmap, &n, kBitmapBackward)) << "3 is the lowest member";

    // One value, then empty, then absent.
    NumberBitmap* one = make({kMax});
    n = -1;
    ASSERT_TRUE(BITMAP_next_member(one, &n, kBitmapBackward));
    EXPECT_EQ(n, kMax);
    // Removing the only value leaves an empty node, not a null pointer; the calls after it must
    // cope with both forms.
    EXPECT_TRUE(BITMAP_clear_member(one, kMax));
    EXPECT_EQ(one->state, kBitmapEmpty);
    n = -1;
    EXPECT_FALSE(BITMAP_next_member(one, &n, kBitmapForward));
    EXPECT_FALSE(BITMAP_next_member(one, &n, kBitmapBackward));
    EXPECT_FALSE(BITMAP_contains(one, kMax));
    EXPECT_FALSE(BITMAP_next_member(nullptr, &n, kBitmapForward));
    EXPECT_FALSE(BITMAP_contains(nullptr, 1));
    EXPECT_FALSE(BITMAP_clear_member(nullptr, 1));
    BITMAP_free(bitmap);
    BITMAP_free(one);
    BITMAP_free(nullptr);
}

TEST_F(NumberBitmaps, RandomOperationsAgreeWithStdSet) {
    std::mt19937 random(20261226);
    // Numbers from several regions: small, around the first slot boundary,
    // around the slot limit, anywhere, and next to 2^31 - 1.
    auto number = [&]() -> int32_t {
        switch (random() % 5) {
        case 0:
            return static_cast<int32_t>(random() % 3000);
        case 1:
            return static_cast<int32_t>(32768 - 1500 + random() % 3000);
        case 2:
            // 16366 is the default segment limit, so these numbers lie on both sides of the slot
            // at which the top vector changes its way of growing.
            return static_cast<int32_t>(16366u * 32768u - 1500 + random() % 3000);
        case 3:
            return static_cast<int32_t>(random() & 0x7fffffff);
        default:
            return kMax - static_cast<int32_t>(random() % 3000);
        }
    };
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::set<int32_t> expected;
        NumberBitmap* bitmap = nullptr;
        for (int step = 0; step < 3000; ++step) {
            const int32_t n = number();
            // Half of the steps add, and the rest are split between removal and the two walk
            // directions, so the bitmap grows while walks keep releasing what removals emptied.
            // Until the first add the bitmap is null, and the other calls must answer as for an
            // empty set.
            switch (random() % 6) {
            case 0:
            case 1:
            case 2:
                BITMAP_add(context(), &bitmap, n);
                expected.insert(n);
                break;
            case 3: {
                // Remove a member half of the time.
                int32_t victim = n;
                if (!expected.empty() && random() % 2) {
                    // A random number is seldom a member, so half of the removals take the next
                    // member at or above n, going round to the smallest when there is none.
                    auto it = expected.lower_bound(n);
                    victim = it == expected.end() ? *expected.begin() : *it;
                }
                ASSERT_EQ(BITMAP_clear_member(bitmap, victim), expected.erase(victim) == 1) << victim;
                break;
            }
            case 4: {
                int32_t found = n;
                // upper_bound gives the first member above n, which matches the exclusive forward
                // start. The backward case below uses the member just before lower_bound for the
                // same reason.
                auto it = expected.upper_bound(n);
                const bool there = BITMAP_next_member(bitmap, &found, kBitmapForward);
                ASSERT_EQ(there, it != expected.end()) << n;
                if (there) {
                    ASSERT_EQ(found, *it) << n;
                }
                break;
            }
            default: {
                int32_t found = n;
                auto it = expected.lower_bound(n);
                const bool there = BITMAP_next_member(bitmap, &found, kBitmapBackward);
                ASSERT_EQ(there, it != expected.begin()) << n;
                if (there) {
                    ASSERT_EQ(found, *std::prev(it)) << n;
                }
                break;
            }
            }
            ASSERT_EQ(BITMAP_contains(bitmap, n), expected.count(n) == 1) << n;
        }
        EXPECT_EQ(forward(bitmap), as_vector(expected));
        std::vector<int32_t> reversed = as_vector(expected);
        std::reverse(reversed.begin(), reversed.end());
        EXPECT_EQ(backward(bitmap), reversed);
        BITMAP_free(bitmap);
    }
}

TEST_F(NumberBitmaps, UnionAndIntersectionAgreeWithStdSet) {
    std::mt19937 random(7);
    // Operand shapes: absent, one value, small dense, sparse over the range.
    auto operand = [&](int shape) {
        std::set<int32_t> numbers;
        switch (shape) {
        case 0:
            break;
        case 1:
            numbers.insert(static_cast<int32_t>(random() % 70000));
            break;
        case 2:
            for (int i = 0; i < 400; ++i)
                numbers.insert(static_cast<int32_t>(random() % 70000));
            break;
        default:
            // Odd turns draw below 70000 and even ones from the whole range. The low half shares
            // slots 0 to 2 with the other shapes, so that intersections are not nearly always
            // empty.
            for (int i = 0; i < 400; ++i)
                numbers.insert(i % 2 ? static_cast<int32_t>(random() % 70000)
                                     : static_cast<int32_t>(random() & 0x7fffffff));
        }
        return numbers;
    };
    for (int round = 0; round < 32; ++round) {
        // The two indexes run through all 16 pairs of shapes in 16 rounds, so 32 rounds test each
        // pair twice with different numbers.
        const int shape_a = round % 4;
        const int shape_b = (round / 4) % 4;
        SCOPED_TRACE(testing::Message() << "shapes " << shape_a << ", " << shape_b << " round " << round);
        const std::set<int32_t> sa = operand(shape_a);
        const std::set<int32_t> sb = operand(shape_b);
        std::set<int32_t> united;
        std::set_union(sa.begin(), sa.end(), sb.begin(), sb.end(), std::inserter(united, united.end()));
        std::set<int32_t> common;
        std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::inserter(common, common.end()));

        NumberBitmap* a = make(sa);
        NumberBitmap* b = make(sb);
        // The answer is the address of one of the two pointers, not a new bitmap. The caller still
        // owns both operands, so the one that was not chosen has to be freed as well.
        NumberBitmap** answer = BITMAP_union(&a, &b);
        ASSERT_TRUE(answer == &a || answer == &b);
        EXPECT_EQ(forward(*answer), as_vector(united));
        BITMAP_free(answer == &a ? b : a);
        BITMAP_free(*answer);

        // The union may have changed its operands, so the intersection starts from newly built
        // ones.
        a = make(sa);
        b = make(sb);
        answer = BITMAP_intersect(&a, &b);
        // No answer means no common member. An answer may still be an empty bitmap, which the walk
        // in the other branch covers.
        if (!answer) {
            EXPECT_TRUE(common.empty());
        } else {
            ASSERT_TRUE(answer == &a || answer == &b);
            EXPECT_EQ(forward(*answer), as_vector(common));
        }
        BITMAP_free(a);
        BITMAP_free(b);
    }
}

TEST_F(NumberBitmaps, IntersectionWithAOneValueOperand) {
    NumberBitmap* one = make({40000});
    // 40001 lies in the same segment as 40000, so finding the segment is not enough; the number
    // itself has to be looked up.
    NumberBitmap* lacking = make({1, 2, 40001, 90000});
    EXPECT_EQ(BITMAP_intersect(&one, &lacking), nullptr);
    EXPECT_EQ(BITMAP_intersect(&lacking, &one), nullptr);

    NumberBitmap* having = make({1, 40000, 90000});
    EXPECT_EQ(BITMAP_intersect(&having, &one), &one);
    EXPECT_EQ(forward(one), std::vector<int32_t>{40000});

    NumberBitmap* empty = make({3});
    // This makes a bitmap that exists but holds nothing, to be set against the null pointer: both
    // give no answer in an intersection and leave the other operand as the answer of a union.
    BITMAP_clear_member(empty, 3);
    NumberBitmap* absent = nullptr;
    EXPECT_EQ(BITMAP_intersect(&having, &empty), nullptr);
    EXPECT_EQ(BITMAP_intersect(&absent, &having), nullptr);
    EXPECT_EQ(BITMAP_union(&absent, &having), &having);
    EXPECT_EQ(BITMAP_union(&having, &empty), &having);
    for (NumberBitmap* bitmap : {one, lacking, having, empty})
        BITMAP_free(bitmap);
}

TEST_F(NumberBitmaps, SizeCountsSegmentsAndBuckets) {
    NumberBitmap* absent = nullptr;
    EXPECT_EQ(BITMAP_size(&absent), 0u);
    // Segment 0: buckets 0, 1 and 2; segment 1: one bucket; segment 3: one value.
    NumberBitmap* bitmap = make({0, 1024, 2048, 2049, 40000, 40001, 100000});
    // The total is 8: the top node, segment 0 with its three buckets, segment 1 with one bucket
    // for 40000 and 40001, and slot 3 with the single 100000.
    EXPECT_EQ(BITMAP_size(&bitmap), 1u + (1 + 3) + (1 + 1) + 1);
    BITMAP_clear_all(&bitmap);
    EXPECT_EQ(BITMAP_size(&bitmap), 1u);
    EXPECT_TRUE(forward(bitmap).empty());
    BITMAP_add(context(), &bitmap, 9);
    // A single number goes into the top node again, with no segment, even though this bitmap held
    // several before.
    EXPECT_EQ(BITMAP_size(&bitmap), 1u);
    BITMAP_free(bitmap);
}

TEST_F(NumberBitmaps, ForwardWalkReleasesWhatItFindsEmpty) {
    NumberBitmap* bitmap = make({0, 1, 2, 1500, 40000, 40001, 100000});
    for (int32_t n : {0, 1, 2, 40000, 40001})
        BITMAP_clear_member(bitmap, n);
    // Clearing members costs no structure: the size stays at 1 + 3 + 2 + 1 = 7 although bucket 0
    // and segment 1 no longer hold a member.
    EXPECT_EQ(BITMAP_size(&bitmap), 1u + (1 + 2) + (1 + 1) + 1) << "removal keeps segments and buckets";

    int32_t n = -1;
    ASSERT_TRUE(BITMAP_next_member(bitmap, &n, kBitmapForward));
    EXPECT_EQ(n, 1500);
    // On the way from -1 to 1500 the walk passes the empty bucket 0 and releases it, so the size
    // drops to 6. Segment 1 has not been reached yet.
    EXPECT_EQ(BITMAP_size(&bitmap), 1u + (1 + 1) + (1 + 1) + 1) << "bucket 0 was searched from its start";
    ASSERT_TRUE(BITMAP_next_member(bitmap, &n, kBitmapForward));
    EXPECT_EQ(n, 100000);
    // The step from 1500 to 100000 goes through slot 1, finds its only bucket empty and releases
    // both bucket and segment: 6 - 2 = 4.
    EXPECT_EQ(BITMAP_size(&bitmap), 1u + (1 + 1) + 1) << "segment 1 went too";
    EXPECT_EQ(bitmap->count, 2u);
    EXPECT_FALSE(BITMAP_next_member(bitmap, &n, kBitmapForward));

    // Emptying the last segment lowers the highest slot.
    BITMAP_clear_member(bitmap, 100000);
    // The walk starts in slot 1 and so does not visit slot 0. It meets the emptied slot 3 and
    // releases it, and highest falls to 0, the only slot still in use.
    n = 40000;
    EXPECT_FALSE(BITMAP_next_member(bitmap, &n, kBitmapForward));
    EXPECT_EQ(bitmap->highest, 0u);
    EXPECT_EQ(forward(bitmap), std::vector<int32_t>{1500});
    BITMAP_free(bitmap);
}

TEST_F(NumberBitmaps, SegmentsAndBucketsAreReusedWithoutAllocation) {
    const std::set<int32_t> numbers{0, 5000, 40000, 40001, 700000, 700500};
    NumberBitmap* bitmap = make(numbers);
    BITMAP_clear_all(&bitmap);
    // Measured after the clearing: segments and buckets on the free lists still count as in use,
    // so adding the same numbers must leave the figure unchanged.
    const int64_t in_use = pool_->bytes_in_use();
    for (int32_t n : numbers)
        BITMAP_add(context(), &bitmap, n);
    EXPECT_EQ(pool_->bytes_in_use(), in_use) << "everything came from the free lists";
    EXPECT_EQ(forward(bitmap), as_vector(numbers)) << "reused buckets were cleared";

    // Freed bitmaps leave their segments for a new one.
    BITMAP_free(bitmap);
    NumberBitmap* again = make(numbers);
    EXPECT_EQ(forward(again), as_vector(numbers));
    BITMAP_free(again);
}

TEST_F(NumberBitmaps, TopVectorGrowthAroundTheSlotLimit) {
    struct Case {
        int32_t number;
        uint32_t capacity;
    };
    // Doubling from 5, capped by the limit; at or above it, slot + 5.
    const Case cases[] = {
        {32768 * 5, 10},
        {32768 * 100, 160},
        {32768 * 16365, 16366},
        {32768 * 16366, 16371},
        {kMax, 65540},
    };
    NumberBitmap* bitmap = make({0, 1});
    EXPECT_EQ(bitmap->capacity, kBitmapInitialSlots);
    // The cases build on each other, as one bitmap grows through them. Slot 100 doubles 10 to 20,
    // 40, 80 and 160; slot 16365 would double past the limit and stops at 16366; slot 16366 no
    // longer fits below the limit and gets 16366 + 5; kMax gets 65535 + 5.
    for (const Case& c : cases) {
        BITMAP_add(context(), &bitmap, c.number);
        EXPECT_EQ(bitmap->capacity, c.capacity) << c.number;
    }
    EXPECT_EQ(bitmap->highest, 65535u);
    EXPECT_EQ(backward(bitmap),
              (std::vector<int32_t>{kMax, 32768 * 16366, 32768 * 16365, 32768 * 100, 32768 * 5, 1, 0}));

    // A lower limit applies to the next growth.
    BITMAP_set_segment_limit(8);
    NumberBitmap* small = make({0, 32768 * 6});
    // Slot 6 would double 5 to 10, but the limit cuts this to 8, which still has room for it. Slot
    // 9 is above the limit and gets 9 + 5 = 14.
    EXPECT_EQ(small->capacity, 8u);
    BITMAP_add(context(), &small, 32768 * 9);
    EXPECT_EQ(small->capacity, 14u);
    BITMAP_free(small);
    BITMAP_free(bitmap);
}

TEST_F(NumberBitmaps, NegativeNumbersAreRefused) {
    NumberBitmap* bitmap = make({1, 2});
    EXPECT_EQ(harness_.error_of([&] { BITMAP_add(context(), &bitmap, -5); }), qel_random);
    // Only adding raises an error for a negative number; asking for it and removing it just answer
    // false.
    EXPECT_FALSE(BITMAP_contains(bitmap, -5));
    EXPECT_FALSE(BITMAP_clear_member(bitmap, -5));
    EXPECT_EQ(forward(bitmap), (std::vector<int32_t>{1, 2}));
    BITMAP_free(bitmap);
}

TEST_F(NumberBitmaps, BitmapsOfAPlainPoolGiveTheirMemoryBack) {
    BlockPool* plain = harness_.database()->permanent_pool;
    context()->default_pool = plain;
    // Taken before the bitmap is made, so that after freeing, the top node, segments and buckets
    // must all have gone back to the pool.
    const int64_t in_use = plain->bytes_in_use();
    NumberBitmap* bitmap = make({1, 5000, 90000, 90001});
    EXPECT_EQ(BlockPool::owner_of(bitmap), plain);
    BITMAP_free(bitmap);
    EXPECT_EQ(plain->bytes_in_use(), in_use);
}

TEST_F(NumberBitmaps, FailedAddKeepsWhatWasThere) {
    NumberBitmap* bitmap = nullptr;
    BITMAP_add(context(), &bitmap, 10);
    // Use up the pool's extent with the heap refusing more.
    MEM_fail_heap_after(0);
    std::vector<void*> filler;
    try {
        // The blocks are kept in filler so that the pool stays full; the fixed count only bounds
        // the loop, which normally ends with the allocation that throws.
        for (int i = 0; i < 100000; ++i)
            filler.push_back(pool_->allocate(64, 0));
    } catch (const std::bad_alloc&) {
    }
    // The one value and the new number would need a segment each.
    EXPECT_THROW(BITMAP_add(context(), &bitmap, 100000), std::bad_alloc);
    EXPECT_EQ(bitmap->state, kBitmapOneValue);
    EXPECT_EQ(forward(bitmap), std::vector<int32_t>{10});
    EXPECT_EQ(BITMAP_size(&bitmap), 1u);

    MEM_fail_heap_after(-1);
    // The same add must succeed once the heap gives memory again, which shows that the failure
    // left no half-made state behind.
    BITMAP_add(context(), &bitmap, 100000);
    EXPECT_EQ(forward(bitmap), (std::vector<int32_t>{10, 100000}));
    for (void* block : filler)
        BlockPool::release(block);
    BITMAP_free(bitmap);
}
