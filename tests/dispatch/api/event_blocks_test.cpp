// event_blocks_test.cpp: the public event block builders give the blocks
// byte for byte, refuse what they cannot build with null blocks, and
// report the count changes between two blocks.
#include "dispatch/api/event_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/memory/memory_pool.h"
#include "common/memory/scope_guard.h"

namespace Kolvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const char* block, QEL_LONG length) { return block ? Bytes(block, block + length) : Bytes{}; }

// Both blocks, freed with qel_free when the test ends.
struct Blocks {
    char* events = reinterpret_cast<char*>(1);
    char* results = reinterpret_cast<char*>(1);
    ~Blocks() {
        if (events != reinterpret_cast<char*>(1))
            qel_free(events);
        if (results != reinterpret_cast<char*>(1))
            qel_free(results);
    }
};

// A field of 31 characters, blank-padded, not terminated.
std::string field(const std::string& name) { return name + std::string(31 - name.size(), ' '); }

TEST(EventBlocks, TheBuildersGiveTheBlocksByteForByte) {
    {
        // Trailing blanks go; the result block is a copy of the same size.
        Blocks b;
        const QEL_LONG length = qel_event_block(&b.events, &b.results, 2, "A  ", "BB");
        const Bytes expected = {1, 1, 'A', 0, 0, 0, 0, 2, 'B', 'B', 0, 0, 0, 0};
        ASSERT_EQ(length, 14);
        EXPECT_EQ(bytes_of(b.events, length), expected);
        EXPECT_EQ(bytes_of(b.results, length), expected);
    }
    {
        const std::string one = field("EVENT1");
        const char* names[] = {one.data()};
        Blocks b;
        const QEL_LONG length = qel_event_block_array(&b.events, &b.results, 1, names);
        const Bytes expected = {1, 6, 'E', 'V', 'E', 'N', 'T', '1', 0, 0, 0, 0};
        ASSERT_EQ(length, 12);
        EXPECT_EQ(bytes_of(b.events, length), expected);
        EXPECT_EQ(bytes_of(b.results, length), expected);

        // The _s form: the same block, its length also stored.
        Blocks s;
        int16_t stored = 0;
        EXPECT_EQ(qel_event_block_s(&s.events, &s.results, 1, names, &stored), 12);
        EXPECT_EQ(stored, 12);
        EXPECT_EQ(bytes_of(s.events, stored), expected);
    }
    {
        // A full field is read to its 31st character and no further.
        const std::string full(31, 'Z');
        const std::string padded = full + "tail";
        const char* names[] = {padded.data()};
        Blocks b;
        ASSERT_EQ(qel_event_block_array(&b.events, &b.results, 1, names), 1 + 31 + 5);
        EXPECT_EQ(static_cast<uint8_t>(b.events[1]), 31);
        EXPECT_EQ(std::string(b.events + 2, 31), full);
    }
    {
        // No names: the version byte alone.
        Blocks b;
        ASSERT_EQ(qel_event_block(&b.events, &b.results, 0), 1);
        EXPECT_EQ(bytes_of(b.events, 1), Bytes{1});
    }
}

TEST(EventBlocks, WhatCannotBeBuiltLeavesBothBlocksNull) {
    const std::string too_long(256, 'N');
    const char* null_name[] = {nullptr};
    struct Case {
        const char* what;
        QEL_LONG (*build)(char**, char**);
    };
    static const std::string* long_name = &too_long;
    static const char* const* null_names = null_name;
    const Case cases[] = {
        {"a null name", [](char** e, char** r) { return qel_event_block(e, r, 2, "A", static_cast<char*>(nullptr)); }},
        {"a name of 256 bytes", [](char** e, char** r) { return qel_event_block(e, r, 1, long_name->c_str()); }},
        {"a negative count", [](char** e, char** r) { return qel_event_block(e, r, -1); }},
        {"more events than a block holds", [](char** e, char** r) { return qel_event_block(e, r, 6554); }},
        {"a null name in the array", [](char** e, char** r) { return qel_event_block_array(e, r, 1, null_names); }},
        {"a negative array count", [](char** e, char** r) { return qel_event_block_array(e, r, -2, null_names); }},
    };
    for (const Case& c : cases) {
        Blocks b;
        EXPECT_EQ(c.build(&b.events, &b.results), 0) << c.what;
        EXPECT_EQ(b.events, nullptr) << c.what;
        EXPECT_EQ(b.results, nullptr) << c.what;
    }
}

TEST(EventBlocks, ExhaustedMemoryGivesNullBlocksAndKeepsNothing) {
    // A name that makes blocks of 40 bytes: one fits a freed 64-byte
    // block, two do not.
    const std::string name(34, 'E');
    std::vector<void*> filler;
    auto restore = make_scope_guard([&] {
        MEM_fail_heap_after(-1);
        for (void* block : filler)
            vtd__dealloc(block);
    });
    // The default pool has an extent to fill before the heap refuses more.
    vtd__dealloc(vtd__alloc(64));
    MEM_fail_heap_after(0);
    for (size_t size : {64, 40}) {
        try {
            for (int i = 0; i < 1000000; ++i)
                filler.push_back(vtd__alloc(size));
        } catch (const std::bad_alloc&) {
        }
    }
    ASSERT_GT(filler.size(), 1u);

    // No room at all: the event block fails.
    Blocks none;
    EXPECT_EQ(qel_event_block(&none.events, &none.results, 1, name.c_str()), 0);
    EXPECT_EQ(none.events, nullptr);
    EXPECT_EQ(none.results, nullptr);

    // Room for one block: the result block fails and the event block is
    // given back, so the same room serves the next attempt again.
    vtd__dealloc(filler.front());
    filler.erase(filler.begin());
    for (int attempt = 0; attempt < 2; ++attempt) {
        Blocks one;
        EXPECT_EQ(qel_event_block(&one.events, &one.results, 1, name.c_str()), 0) << attempt;
        EXPECT_EQ(one.events, nullptr) << attempt;
        EXPECT_EQ(one.results, nullptr) << attempt;
        void* room = nullptr;
        EXPECT_NO_THROW(room = vtd__alloc(40)) << "the event block was kept";
        vtd__dealloc(room);
    }
}

TEST(EventBlocks, CountsAreTheChangesAndTheNewCountsAreCarriedOver) {
    Blocks b;
    const auto length = static_cast<int16_t>(qel_event_block(&b.events, &b.results, 3, "A", "BB", "CCC"));
    ASSERT_EQ(length, 1 + 6 + 7 + 8);
    // Counts before: A 3, BB 0x01000000, CCC 7; after: 5, 0x01000002, 7.
    auto set_count = [](char* block, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            block[at + i] = static_cast<char>(value >> (8 * i));
    };
    const size_t a = 3, bb = 10, ccc = 18;
    set_count(b.events, a, 3);
    set_count(b.events, bb, 0x01000000);
    set_count(b.events, ccc, 7);
    set_count(b.results, a, 5);
    set_count(b.results, bb, 0x01000002);
    set_count(b.results, ccc, 7);
    const Bytes after = bytes_of(b.results, length);
    QEL_ULONG counts[3] = {99, 99, 99};
    qel_event_counts(counts, length, b.events, b.results);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(counts[1], 2u);
    EXPECT_EQ(counts[2], 0u);
    EXPECT_EQ(bytes_of(b.events, length), after);
    // The next wait starts from the new counts: no change is seen twice.
    qel_event_counts(counts, length, b.events, b.results);
    EXPECT_EQ(counts[0], 0u);
    EXPECT_EQ(counts[1], 0u);
}

}  // namespace
}  // namespace Kolvane
