// memory_pool_test.cpp: block pools: best fit, the split threshold, extents
// of their own for large requests, merging and extent return on release,
// counters, the dump listing, several threads in one pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/memory/memory_pool.h"

using namespace Kolvane;

namespace {

std::string dump_text(BlockPool* pool, bool typed_only) {
    FILE* file = std::tmpfile();
    if (!file)
        return "<no tmpfile>";
    MEM_dump_pool(pool, file, typed_only);
    // The C library requires a repositioning between writing a stream and reading it. It also
    // takes the reading back to the start of the listing.
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// The listing's lines, formatted as the pool formats them.
std::string extent_line(const void* extent) {
    // The address goes through %p here just as in the listing, so the texts agree on any platform,
    // however it prints pointers.
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "EXTENT %p:\n", extent);
    return buffer;
}
std::string typed_line(const void* block, int type, size_t size) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "Typed block %p: type=%d size=%d\n", block, type, static_cast<int>(size));
    return buffer;
}
std::string block_line(const void* block, size_t size) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "Block %p: size=%d\n", block, static_cast<int>(size));
    return buffer;
}
std::string free_line(const void* block, size_t size) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "Free block %p: size=%d\n", block, static_cast<int>(size));
    return buffer;
}

// One block as the listing shows it. The address is kept as an integer because it is only compared
// and added to, never dereferenced.
struct DumpBlock {
    uintptr_t data;
    int size;
    bool free;
};

struct DumpExtent {
    uintptr_t address;
    std::vector<DumpBlock> blocks;
};

// Reads a full listing back; every line must be one of the four forms.
std::vector<DumpExtent> parse_dump(const std::string& text) {
    std::vector<DumpExtent> extents;
    size_t start = 0;
    while (start < text.size()) {
        // If the last line has no newline, find returns npos; substr then takes all that is left,
        // and the next statement moves start to the end of the text, which ends the loop.
        const size_t end = text.find('\n', start);
        const std::string l = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        void* address = nullptr;
        int type = 0;
        int size = 0;
        // sscanf returns how many values it converted, so a form matches only if its fixed text
        // fits up to the last value. The four forms begin with different words, and a line can
        // match only one of them.
        if (std::sscanf(l.c_str(), "EXTENT %p:", &address) == 1) {
            extents.push_back({reinterpret_cast<uintptr_t>(address), {}});
        } else if (std::sscanf(l.c_str(), "Typed block %p: type=%d size=%d", &address, &type, &size) == 3 ||
                   std::sscanf(l.c_str(), "Block %p: size=%d", &address, &size) == 2) {
            // A block line before any extent line is a failure. The test on the next line is
            // needed too, since an expectation does not stop the function and back() must not be
            // called on an empty vector.
            EXPECT_FALSE(extents.empty());
            if (!extents.empty())
                extents.back().blocks.push_back({reinterpret_cast<uintptr_t>(address), size, false});
        } else if (std::sscanf(l.c_str(), "Free block %p: size=%d", &address, &size) == 2) {
            EXPECT_FALSE(extents.empty());
            if (!extents.empty())
                extents.back().blocks.push_back({reinterpret_cast<uintptr_t>(address), size, true});
        } else {
            ADD_FAILURE() << "unexpected dump line: " << l;
        }
    }
    return extents;
}

// Every extent is tiled by its blocks without gaps.
::testing::AssertionResult tiled(BlockPool* pool) {
    for (const DumpExtent& extent : parse_dump(dump_text(pool, false))) {
        // An extent begins with its link, followed by the header of the first block and then that
        // block's data. From there each block's data must start one header beyond the end of the
        // data before it.
        uintptr_t expected = extent.address + kExtentLinkSize + kBlockHeaderSize;
        if (extent.blocks.empty())
            return ::testing::AssertionFailure() << "extent without blocks";
        for (const DumpBlock& block : extent.blocks) {
            if (block.data != expected)
                return ::testing::AssertionFailure() << "gap or overlap at " << std::hex << block.data;
            if (block.size % static_cast<int>(kBlockAlignment) != 0)
                return ::testing::AssertionFailure() << "unaligned size " << block.size;
            expected = block.data + static_cast<uintptr_t>(block.size) + kBlockHeaderSize;
        }
    }
    return ::testing::AssertionSuccess();
}

// Counts plain substrings, so the text searched for must be specific enough. "EXTENT" appears once
// for each extent line and in no other line.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

char* bytes(void* p) { return static_cast<char*>(p); }

class BlockPoolTest : public ::testing::Test {
protected:
    // The pool gets the addresses of the fixture's two counters and updates them as it works.
    // TearDown deletes the pool while both still exist.
    void SetUp() override { pool = MEM_create_pool(sizeof(BlockPool), &usage, &peak); }
    void TearDown() override { MEM_delete_pool(pool); }

    // A free block of `size` bytes with used blocks on both sides.
    void* hole(size_t size) {
        void* block = pool->allocate(size, 1);
        // Blocks are cut from the end of the free rest, so this one lies directly below the block
        // just taken. It stays in use and keeps the released block from merging with the rest.
        pool->allocate(64, 1);
        BlockPool::release(block);
        return block;
    }

    int64_t usage = 0;
    int64_t peak = 0;
    BlockPool* pool = nullptr;
};

TEST_F(BlockPoolTest, BestFitTakesTheSmallestSufficientBlockThenTheLowestAddress) {
    // Blocks are cut from the end of the free rest: each lies below the one before.
    void* high = pool->allocate(104, 1);
    pool->allocate(64, 1);
    void* middle = pool->allocate(200, 1);
    pool->allocate(64, 1);
    void* low = pool->allocate(104, 1);
    pool->allocate(64, 1);
    // The 64-byte blocks are still in use, so the three releases leave three separate free blocks
    // of 104, 200 and 104 bytes beside the large rest.
    for (void* block : {high, middle, low})
        BlockPool::release(block);
    ASSERT_LT(bytes(low), bytes(middle));
    ASSERT_LT(bytes(middle), bytes(high));

    // 100 is rounded up to 104, which both small free blocks fit exactly. The tie goes to the
    // lower address.
    EXPECT_EQ(pool->allocate(100, 2), low);
    // 97 also rounds to 104, and the other block of that size is the smallest that is still free.
    EXPECT_EQ(pool->allocate(97, 2), high);
    // Only the 200-byte block and the large rest remain: the 200-byte one
    // is split, the new block cut from its end.
    void* split = pool->allocate(150, 2);
    // 150 rounds to 152, so the new block starts 200 - 152 = 48 bytes into the old one. The free
    // remainder keeps the old address and gives up part of those 48 bytes to the header of the new
    // block.
    EXPECT_EQ(bytes(split), bytes(middle) + 200 - 152);
    EXPECT_EQ(BlockPool::block_size(split), 152u);
    EXPECT_TRUE(tiled(pool));
}

TEST_F(BlockPoolTest, SplitThresholdOnBothSides) {
    constexpr size_t kHole = 200;
    struct Case {
        size_t request;
        bool whole;
    };
    // Splitting is worthwhile only if what is left can hold a block header and one word. The third
    // case leaves exactly that much and is split. The second asks for more, rounds up to the next
    // aligned size and leaves one alignment step less, so the whole block is given away.
    const Case cases[] = {
        {kHole, true},
        {kHole - (kSplitThreshold - 1), true},  // rounds up to leave less than a header and a word
        {kHole - kSplitThreshold, false},
        {1, false},
    };
    for (const Case& c : cases) {
        // A fresh pool per case, so that no remainder of an earlier case fits better.
        MEM_delete_pool(pool);
        // The new pool goes into the fixture's member, so TearDown deletes the one from the last
        // case.
        pool = MEM_create_pool(sizeof(BlockPool), &usage, &peak);
        void* free_block = hole(kHole);
        void* block = pool->allocate(c.request, 3);
        if (c.whole) {
            EXPECT_EQ(block, free_block) << c.request;
            EXPECT_EQ(BlockPool::block_size(block), kHole) << c.request;
        } else {
            // Rounds up to a multiple of the alignment, which must be a power of two for the mask
            // to work. With an alignment of 8, a request of 1 becomes 8.
            const size_t rounded = (c.request + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
            EXPECT_EQ(bytes(block), bytes(free_block) + kHole - rounded) << c.request;
            EXPECT_EQ(BlockPool::block_size(block), rounded) << c.request;
            // The header of the new block comes out of the free part, so the remainder is smaller
            // than the plain difference. The free block keeps its address, which is why it is
            // looked up under free_block.
            const size_t left = kHole - rounded - kBlockHeaderSize;
            EXPECT_NE(dump_text(pool, false).find(free_line(free_block, left)), std::string::npos) << c.request;
        }
        EXPECT_TRUE(tiled(pool)) << c.request;
    }
}

TEST_F(BlockPoolTest, LargeRequestGetsAnExtentOfItsOwn) {
    struct Case {
        size_t request;
        size_t block;      // data bytes of the block given
        size_t obtained;   // growth of bytes obtained
    };
    // bytes_obtained leaves out the extent's link. A large block therefore adds its rounded size
    // and its header, while a minimum extent adds its size without the link. The first case is one
    // byte over the limit and rounds up to a full alignment step.
    const Case cases[] = {
        {kLargestExtentPayload + 1, kLargestExtentPayload + kBlockAlignment,
         kLargestExtentPayload + kBlockAlignment + kBlockHeaderSize},
        {100000, 100000, 100000 + kBlockHeaderSize},
        // Exactly fills a minimum extent.
        {kLargestExtentPayload, kLargestExtentPayload, kMinExtentSize - kExtentLinkSize},
        // Less than a header and a word would be left: the block spans the extent.
        {kLargestExtentPayload - (kSplitThreshold - kBlockAlignment), kLargestExtentPayload,
         kMinExtentSize - kExtentLinkSize},
    };
    for (const Case& c : cases) {
        const int64_t obtained = pool->bytes_obtained();
        const int64_t used = usage;
        void* block = pool->allocate(c.request, 4);
        EXPECT_EQ(BlockPool::block_size(block), c.block) << c.request;
        EXPECT_EQ(pool->bytes_obtained() - obtained, static_cast<int64_t>(c.obtained)) << c.request;
        // Bytes in use count the block's header as well as its data, and the data as given rather
        // than as requested.
        EXPECT_EQ(usage - used, static_cast<int64_t>(c.block + kBlockHeaderSize)) << c.request;
        // Writing every requested byte would damage a header or the extent's links if the block
        // were shorter than it claims, and the listings that follow read them.
        std::memset(block, 0x5a, c.request);
        EXPECT_EQ(count_of(dump_text(pool, false), "EXTENT"), 2u) << c.request;
        BlockPool::release(block);
        // An extent that becomes wholly free goes back at once, so both counters return to their
        // values from before the request and each case starts from a single extent.
        EXPECT_EQ(pool->bytes_obtained(), obtained) << c.request;
        EXPECT_EQ(usage, used) << c.request;
        EXPECT_EQ(count_of(dump_text(pool, false), "EXTENT"), 1u) << c.request;
    }
}

// Blocks that span three extents, released in every order: the pool ends as
// it began, every extent but the first returned, the first one block again.
TEST(BlockPoolMerge, ReleasingInAnyOrderMergesAndReturnsExtents) {
    // next_permutation visits every order only when it starts from the sorted one. Five blocks
    // give 5! = 120 orders, which the last check of the test confirms.
    std::vector<int> order = {0, 1, 2, 3, 4};
    int permutations = 0;
    do {
        int64_t usage = 0, peak = 0;
        BlockPool* pool = MEM_create_pool(sizeof(BlockPool), &usage, &peak);
        // The listing contains addresses, so it can be compared only with a later listing of the
        // same pool. Equal text means that the same extent and the same blocks are back in place.
        const std::string fresh = dump_text(pool, false);
        const int64_t obtained = pool->bytes_obtained();
        const int64_t used = usage;
        void* blocks[5];
        for (void*& block : blocks)
            block = pool->allocate(6000, 5);
        ASSERT_EQ(count_of(dump_text(pool, false), "EXTENT"), 3u);
        for (int i : order) {
            BlockPool::release(blocks[i]);
            // Checking after each release shows which step of an order breaks the layout, where
            // the final comparison would only show that some step did.
            ASSERT_TRUE(tiled(pool));
        }
        EXPECT_EQ(dump_text(pool, false), fresh);
        EXPECT_EQ(pool->bytes_obtained(), obtained);
        EXPECT_EQ(usage, used);
        MEM_delete_pool(pool);
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(permutations, 120);
}

TEST(BlockPoolMerge, MixedSizesReleasedInRandomOrders) {
    // The fixed seed makes the sequence of sizes the same in every run, so a failure can be
    // repeated.
    std::mt19937 random(4242);
    for (int round = 0; round < 6; ++round) {
        int64_t usage = 0, peak = 0;
        BlockPool* pool = MEM_create_pool(sizeof(BlockPool), &usage, &peak);
        const std::string fresh = dump_text(pool, false);
        std::vector<void*> blocks;
        for (int i = 0; i < 40; ++i)
            blocks.push_back(pool->allocate(random() % 3000, 6));
        // Up to 2999 bytes are asked for each time, including 0. This check makes sure the blocks
        // really spread over several extents, for otherwise the rounds would not exercise the
        // return of extents.
        ASSERT_GT(count_of(dump_text(pool, false), "EXTENT"), 2u);
        std::shuffle(blocks.begin(), blocks.end(), random);
        for (void* block : blocks)
            BlockPool::release(block);
        EXPECT_EQ(dump_text(pool, false), fresh) << "round " << round;
        MEM_delete_pool(pool);
    }
}

TEST_F(BlockPoolTest, CountersFollowUseAndPeakNeverFalls) {
    EXPECT_EQ(usage, pool->bytes_in_use());  // the index reserve is counted from the start
    const int64_t start = usage;
    std::mt19937 random(99);
    std::vector<void*> blocks;
    int64_t expected = start;
    int64_t last_peak = peak;
    for (int i = 0; i < 60; ++i) {
        void* block = pool->allocate(random() % 900, 7);
        blocks.push_back(block);
        // The expected value uses block_size and not the request, because a block may be larger
        // than asked for, through rounding or because its remainder was too small to split off.
        expected += static_cast<int64_t>(BlockPool::block_size(block) + kBlockHeaderSize);
        EXPECT_EQ(usage, expected);
        EXPECT_GE(peak, last_peak);
        EXPECT_GE(peak, usage);
        last_peak = peak;
    }
    const int64_t top = peak;
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (void* block : blocks) {
        BlockPool::release(block);
        // The peak is checked after every release, not just at the end, so a change that a later
        // release put right would still be seen.
        EXPECT_EQ(peak, top);
    }
    EXPECT_EQ(usage, start);
    EXPECT_EQ(pool->bytes_in_use(), start);
}

TEST(BlockPoolCounters, DeleteSubtractsWhatIsStillInUse) {
    int64_t usage = 0, peak = 0;
    BlockPool* first = MEM_create_pool(sizeof(BlockPool), &usage, &peak);
    BlockPool* second = MEM_create_pool(sizeof(BlockPool), &usage, &peak);
    for (int i = 0; i < 10; ++i) {
        first->allocate(500, 1);
        // Both pools report into the same two counters, which therefore hold the sum over the
        // pools.
        second->allocate(20000, 1);
    }
    EXPECT_EQ(usage, first->bytes_in_use() + second->bytes_in_use());
    const int64_t top = peak;
    const int64_t kept = second->bytes_in_use();
    // None of the first pool's blocks is released beforehand. Deleting the pool must subtract
    // everything it still has in use, including its own object and index, or the shared counter
    // would stay too high.
    MEM_delete_pool(first);  // its blocks go with it
    EXPECT_EQ(usage, kept);
    EXPECT_EQ(peak, top);
    MEM_delete_pool(second);
    EXPECT_EQ(usage, 0);
    EXPECT_EQ(peak, top);
}

TEST_F(BlockPoolTest, PoolObjectCarriesTheCreatorsExtraBytes) {
    int64_t u = 0, p = 0;
    // The pool object can be larger than BlockPool to make room for a derived object. This pool
    // reports into counters of its own, so the fixture's figures are not affected.
    BlockPool* derived = MEM_create_pool(sizeof(BlockPool) + 1001, &u, &p);
    const std::string text = dump_text(derived, false);
    const size_t object = (sizeof(BlockPool) + 1001 + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
    EXPECT_NE(text.find(typed_line(derived, kBlockTypePool, object)),
              std::string::npos);
    // The additional bytes begin directly behind the BlockPool part and must arrive zeroed.
    const char* extra = reinterpret_cast<const char*>(derived) + sizeof(BlockPool);
    EXPECT_TRUE(std::all_of(extra, extra + 1001, [](char c) { return c == 0; }));
    EXPECT_TRUE(tiled(derived));
    MEM_delete_pool(derived);
}

TEST_F(BlockPoolTest, DumpListsExtentsAndBlocks) {
    void* typed = pool->allocate(40, 7);
    void* middle = pool->allocate(100, 3);
    void* untyped = pool->allocate(16, 0);
    BlockPool::release(middle);  // between two used blocks: stays a free block of its own

    const std::string all = dump_text(pool, false);
    // The pool object is itself the first block of its first extent. Going back over the block
    // header and the extent link therefore leads from the pool to the start of the extent.
    const char* extent = reinterpret_cast<const char*>(pool) - kBlockHeaderSize - kExtentLinkSize;
    const size_t object = (sizeof(BlockPool) + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
    // The root leaf of the index is the second block. Its data begins after the pool object,
    // rounded up to the alignment, and one more block header.
    const char* root_leaf = reinterpret_cast<const char*>(pool) + object + kBlockHeaderSize;
    const std::string head = extent_line(extent) + typed_line(pool, kBlockTypePool, object) +
                             typed_line(root_leaf, kBlockTypeIndexLeaf, kIndexLeafSize);
    EXPECT_EQ(all.substr(0, head.size()), head);
    EXPECT_NE(all.find(typed_line(typed, 7, 40)), std::string::npos);
    EXPECT_NE(all.find(block_line(untyped, 16)), std::string::npos);
    EXPECT_NE(all.find(free_line(middle, 104)), std::string::npos);
    // The reserve: two spare leaves and one interior node.
    EXPECT_EQ(count_of(all, "type=-3 size=" + std::to_string(kIndexLeafSize) + "\n"), 3u);
    // Ending the searched text with the newline keeps a longer size that merely starts with the
    // same digits from being counted.
    EXPECT_EQ(count_of(all, "type=-4 size=" + std::to_string(kIndexNodeSize) + "\n"), 1u);
    EXPECT_TRUE(tiled(pool));

    // The short form leaves out extents, free blocks, blocks of type 0 and also the pool's own
    // blocks with negative types. An empty short listing therefore means that no typed block of a
    // user is left, and other tests rely on that.
    EXPECT_EQ(dump_text(pool, true), typed_line(typed, 7, 40));
}

TEST_F(BlockPoolTest, ReleaseOfNullDoesNothing) {
    const std::string before = dump_text(pool, false);
    const int64_t used = usage;
    EXPECT_EQ(BlockPool::release(nullptr), 0);
    MEM_global_delete(nullptr);
    MEM_global_delete_array(nullptr);
    EXPECT_EQ(dump_text(pool, false), before);
    EXPECT_EQ(usage, used);
}

TEST_F(BlockPoolTest, GlobalDeleteReleasesIntoTheOwningPool) {
    const int64_t used = usage;
    void* block = pool->allocate(300, 8);
    void* array = pool->allocate(30000, 8);
    // No pool is passed, so the owner has to be found from the block itself. The 300-byte block
    // and the 30000-byte one, which has an extent of its own, must both be returned to the
    // fixture's pool.
    MEM_global_delete(block);
    MEM_global_delete_array(array);
    EXPECT_EQ(usage, used);
    EXPECT_EQ(dump_text(pool, true), "");

    BlockPool* global = MEM_default_pool();
    // The default pool was not created by this test and may already hold blocks, so the test
    // compares with this starting value and not with 0.
    const int64_t global_used = global->bytes_in_use();
    void* plain = MEM_global_new(24);
    void* many = MEM_global_new_array(240);
    EXPECT_EQ(BlockPool::block_type(plain), kBlockTypeUntyped);
    EXPECT_EQ(BlockPool::block_type(many), kBlockTypeUntyped);
    EXPECT_GT(global->bytes_in_use(), global_used);
    MEM_global_delete(plain);
    MEM_global_delete_array(many);
    EXPECT_EQ(global->bytes_in_use(), global_used);
}

TEST_F(BlockPoolTest, ZeroByteRequestGetsOneWord) {
    // Even a request for nothing uses up a block, so two such requests give two different
    // addresses that can each be released.
    void* first = pool->allocate(0, 0);
    void* second = pool->allocate(0, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(BlockPool::block_size(first), kWordSize);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % kBlockAlignment, 0u);
    BlockPool::release(first);  // a one-word free block between used ones
    EXPECT_TRUE(tiled(pool));
    BlockPool::release(second);
    EXPECT_TRUE(tiled(pool));
}

TEST_F(BlockPoolTest, RequestBeyondTheBlockSizeFieldThrowsAndChangesNothing) {
    const std::string before = dump_text(pool, false);
    const int64_t used = usage;
    // The sizes fail in different ways if they are not checked early. 2^33 becomes 0 when cut to
    // 32 bits, and SIZE_MAX wraps around to 0 when it is rounded up to the alignment, so the limit
    // must be tested on the size as requested.
    for (size_t size : {kMaxBlockSize + 1, size_t{1} << 33, SIZE_MAX}) {
        EXPECT_THROW(pool->allocate(size, 1), std::bad_alloc) << size;
        EXPECT_EQ(dump_text(pool, false), before);
        EXPECT_EQ(usage, used);
    }
    try {
        pool->allocate(SIZE_MAX, 1);
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), std::bad_alloc().what());
    }
}

// Enough scattered free blocks that the index grows interior levels and
// draws on its reserve; contents survive and the extents stay tiled.
TEST_F(BlockPoolTest, ScatteredWorkloadKeepsContentsAndLayout) {
    std::mt19937 random(31337);
    // Remembers what was written to a block, so that its contents can be checked just before it is
    // released.
    struct Live {
        unsigned char* data;
        size_t size;
        unsigned char fill;
    };
    std::vector<Live> live;
    auto take = [&](size_t size) {
        auto* data = static_cast<unsigned char*>(pool->allocate(size, 10));
        const auto fill = static_cast<unsigned char>(random());
        std::memset(data, fill, size);
        live.push_back({data, size, fill});
    };
    // The whole block is compared before the release. An assertion inside a lambda leaves only the
    // lambda, so after a mismatch the block stays allocated and listed, and the caller carries on.
    auto give_back = [&](size_t index) {
        const Live block = live[index];
        for (size_t i = 0; i < block.size; ++i) {
            ASSERT_EQ(block.data[i], block.fill) << "block of " << block.size << " overwritten";
        }
        BlockPool::release(block.data);
        // The last entry takes the place of the removed one, which avoids shifting the vector but
        // changes its order. The entry was copied first, as this line overwrites it.
        live[index] = live.back();
        live.pop_back();
    };
    for (int i = 0; i < 4000; ++i)
        take(8 + random() % 600);
    // Release every other block (by address) so that free blocks cannot merge.
    std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.data < b.data; });
    // Going from the top down matters here. give_back moves the last entry to position i, which
    // disturbs only positions already visited; those below are still sorted by address.
    for (size_t i = live.size(); i-- > 0;)
        if (i % 2 == 0)
            give_back(i);
    ASSERT_TRUE(tiled(pool));
    // A fresh pool lists exactly one block of this type, the spare in the reserve. More than one
    // means that interior nodes are in use.
    EXPECT_GT(count_of(dump_text(pool, false), "type=-4"), 1u);  // the index has interior levels

    for (int step = 0; step < 6000; ++step) {
        if (live.empty() || random() % 2)
            take(random() % 2000);
        else
            give_back(random() % live.size());
        // Checking the layout reads the complete listing, so it is done only once in 500 steps.
        if (step % 500 == 0) {
            ASSERT_TRUE(tiled(pool)) << "step " << step;
        }
    }
    while (!live.empty())
        give_back(live.size() - 1);
    EXPECT_TRUE(tiled(pool));
    EXPECT_EQ(usage, pool->bytes_in_use());
    EXPECT_EQ(dump_text(pool, true), "");
}

TEST_F(BlockPoolTest, EightThreadsShareOnePool) {
    constexpr int kThreads = 8;
    constexpr int kSteps = 3000;
    // The workers only count damaged blocks. The expectation itself is made by the main thread
    // after all of them have ended.
    std::atomic<int> overwritten{0};
    auto worker = [&](int id) {
        // Each worker has its own generator, because std::mt19937 must not be used from several
        // threads without a lock. The seed depends on the id, so the workers follow different
        // sequences.
        std::mt19937 random(static_cast<unsigned>(1000 + id));
        struct Live {
            unsigned char* data;
            size_t size;
            unsigned char fill;
        };
        std::vector<Live> live;
        auto check_and_release = [&](size_t index) {
            const Live block = live[index];
            for (size_t i = 0; i < block.size; ++i)
                if (block.data[i] != block.fill) {
                    ++overwritten;
                    break;
                }
            BlockPool::release(block.data);
            live[index] = live.back();
            live.pop_back();
        };
        for (int step = 0; step < kSteps; ++step) {
            // A worker holds at most 64 blocks and has to allocate when it holds none. Between
            // those limits it allocates or releases with equal chance, so the threads keep mixing
            // both operations.
            if (live.size() < 64 && (live.empty() || random() % 2)) {
                // About one allocation in 50 asks for 17000 to 21999 bytes. The largest of these
                // need an extent of their own, so extents are also obtained and returned while
                // other threads work in the pool.
                const size_t size = random() % 50 == 0 ? 17000 + random() % 5000 : random() % 1500;
                auto* data = static_cast<unsigned char*>(pool->allocate(size, static_cast<int16_t>(20 + id)));
                // The fill depends on the thread and the step: thread 2 at step 10 writes 72.
                // Bytes written by another thread into this block would therefore most likely
                // differ.
                const auto fill = static_cast<unsigned char>(id * 31 + step);
                std::memset(data, fill, size);
                live.push_back({data, size, fill});
            } else {
                check_and_release(random() % live.size());
            }
        }
        while (!live.empty())
            check_and_release(live.size() - 1);
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id)
        threads.emplace_back(worker, id);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(overwritten.load(), 0);
    // The fixture's counters are plain integers, so they are read only after join has ended every
    // worker.
    EXPECT_EQ(usage, pool->bytes_in_use());
    EXPECT_GE(peak, usage);
    EXPECT_EQ(dump_text(pool, true), "");
    EXPECT_TRUE(tiled(pool));
}

// Puts the heap back whatever happens in the test.
struct HeapRefusal {
    // The argument is the number of heap requests that still succeed before refusals begin; -1
    // ends the refusals. As the destructor restores the heap, an assertion that leaves the test
    // early cannot affect the tests after it.
    explicit HeapRefusal(int64_t successes) { MEM_fail_heap_after(successes); }
    ~HeapRefusal() { MEM_fail_heap_after(-1); }
};

TEST_F(BlockPoolTest, HeapRefusalThrowsAndLeavesThePoolUnchanged) {
    void* kept = pool->allocate(5000, 1);
    const std::string before = dump_text(pool, false);
    const int64_t used = usage;
    const int64_t obtained = pool->bytes_obtained();
    {
        // With 0 the very next heap request is refused. The pool's present extent cannot hold
        // 20000 bytes, so the allocation depends on the heap.
        HeapRefusal refusal(0);
        EXPECT_THROW(pool->allocate(20000, 1), std::bad_alloc);  // needs an extent of its own
        EXPECT_EQ(dump_text(pool, false), before);
        EXPECT_EQ(usage, used);
        EXPECT_EQ(pool->bytes_obtained(), obtained);
        // What free space there is still serves.
        void* small = pool->allocate(100, 1);
        BlockPool::release(small);
        // The small block merged back into the free rest on release, so the listing is the same as
        // before even though the heap still refuses.
        EXPECT_EQ(dump_text(pool, false), before);

        int64_t other_usage = 0, other_peak = 0;
        // Creating a pool needs memory for its first extent. When that fails, nothing may be left
        // behind in the caller's counters.
        EXPECT_THROW(MEM_create_pool(sizeof(BlockPool), &other_usage, &other_peak), std::bad_alloc);
        EXPECT_EQ(other_usage, 0);
    }
    BlockPool::release(kept);
}

// With the heap refusing, the index cannot get new nodes: blocks it cannot
// hold wait on the delayed-free list.  None of them may be lost, allocation
// still finds them, and the pool recovers once the heap gives memory again.
TEST_F(BlockPoolTest, IndexShortOfNodesLosesNoFreeBlock) {
    struct Live {
        unsigned char* data;
        size_t size;
        unsigned char fill;
    };
    std::vector<Live> live;
    std::vector<Live> large;  // 400-byte blocks among the 40-byte ones
    // The entry is added only after the allocation has succeeded. When the pool throws, the lists
    // still hold exactly the blocks that exist.
    auto take = [&](size_t size, std::vector<Live>& into) {
        auto* data = static_cast<unsigned char*>(pool->allocate(size, 11));
        const auto fill = static_cast<unsigned char>(live.size() + large.size() * 7);
        std::memset(data, fill, size);
        into.push_back({data, size, fill});
    };
    auto check = [](const Live& block) {
        for (size_t i = 0; i < block.size; ++i) {
            ASSERT_EQ(block.data[i], block.fill) << "block overwritten";
        }
    };
    size_t released = 0;
    {
        HeapRefusal refusal(10);
        // Fill ten more extents until no free block of 40 bytes is left anywhere.
        try {
            // The loop has no end condition of its own: it runs until the heap's ten grants are
            // used up and a request finds no fitting block, and then the exception ends it. Every
            // 50th block has 400 bytes.
            for (int i = 1;; ++i)
                take(i % 50 == 0 ? 400 : 40, i % 50 == 0 ? large : live);
        } catch (const std::bad_alloc&) {
        }
        // These two checks make sure the steps below have enough to work with, namely 800 small
        // blocks to choose from and a large one to release.
        ASSERT_GT(live.size(), 2000u);
        ASSERT_GT(large.size(), 10u);
        std::sort(live.begin(), live.end(), [](const Live& a, const Live& b) { return a.data < b.data; });

        // Free every other one of the lowest 800 40-byte blocks: 400 blocks
        // that cannot merge with each other, more than three leaves hold.
        std::vector<Live> kept;
        for (size_t i = 0; i < live.size(); ++i) {
            // The even positions from 0 to 798 are released, which makes 400 blocks. In address
            // order each has a neighbour in the list that stays in use. Everything not released is
            // kept for the later checks.
            if (i < 800 && i % 2 == 0) {
                check(live[i]);
                BlockPool::release(live[i].data);
                ++released;
            } else {
                kept.push_back(live[i]);
            }
        }
        live.swap(kept);
        const std::string text = dump_text(pool, false);
        const size_t leaves = count_of(text, "type=-3 ");
        // With three leaves the comparison is 400 against 300. The free blocks then outnumber what
        // the leaves can hold, so some of them must be waiting outside the index.
        EXPECT_GT(count_of(text, "Free block"), 100 * leaves) << "the index should have run out of leaves";
        ASSERT_TRUE(tiled(pool));

        // A 400-byte block freed now sorts after every indexed block and
        // waits outside the full index; it is still found, split from its
        // end, and its remainder is found again.
        const Live freed = large.back();
        large.pop_back();
        check(freed);
        BlockPool::release(freed.data);
        void* tail = pool->allocate(200, 11);
        // The freed small blocks cannot hold 200 bytes, so the request must be met from the
        // 400-byte block. Its upper 200 bytes are handed out, starting at offset 400 - 200 = 200.
        EXPECT_EQ(tail, freed.data + 400 - 200);
        void* rest = pool->allocate(150, 11);
        EXPECT_EQ(rest, freed.data);
        // The remainder has 200 bytes less one header. The request of 150 rounds to 152, and what
        // would be left over is too small for a block of its own, so the remainder is given out
        // whole.
        EXPECT_EQ(BlockPool::block_size(rest), 400 - 200 - kBlockHeaderSize);
        BlockPool::release(tail);
        BlockPool::release(rest);

        // Every freed block serves a request again, indexed or waiting.
        size_t served = 0;
        try {
            // Counts the requests served until the pool throws. The heap still refuses, so each of
            // these blocks must come from space that was free already.
            for (;; ++served)
                take(40, live);
        } catch (const std::bad_alloc&) {
        }
        // Each of the 400 released small blocks must serve once, and the 400-byte block, merged
        // again after the two releases, must serve at least one request more.
        EXPECT_GE(served, released + 1);
        ASSERT_TRUE(tiled(pool));
    }

    // The heap is back: everything is checked and released.
    for (const std::vector<Live>* blocks : {&live, &large}) {
        for (const Live& block : *blocks) {
            check(block);
            BlockPool::release(block.data);
        }
    }
    // Now that the heap gives memory again, the index can get the nodes it lacked. The checks that
    // follow look at the pool after this refill.
    MEM_refill_reserve(pool);
    EXPECT_TRUE(tiled(pool));
    EXPECT_EQ(usage, pool->bytes_in_use());
    EXPECT_EQ(dump_text(pool, true), "");
    // A block of this size needs a new extent, so this shows that the pool can grow again after
    // the refusals.
    BlockPool::release(pool->allocate(30000, 1));
}

TEST_F(BlockPoolTest, RefillCanBeAskedForExplicitly) {
    const std::string before = dump_text(pool, false);
    MEM_refill_reserve(pool);  // the reserve is full: nothing to do
    EXPECT_EQ(dump_text(pool, false), before);
}

}  // namespace
