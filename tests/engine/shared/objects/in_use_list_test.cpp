// in_use_list_test.cpp: recording objects in InUseLists across chunks,
// duplicates, deleting with the count drawn back, releasing everything once
// and the reuse of spare chunks.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "engine/shared/objects/in_use_list.h"
#include "tests/common/threads/thread_fixture.h"

using namespace Kolvane;

namespace {

// Counts the callback's calls by object address. A lookup with [] inserts a zero entry, so tests
// that expect an object not to be released ask count() instead.
std::map<void*, int> released;
void note_release(void* object) { ++released[object]; }

// The list is a member, with its first chunk inside the fixture; further chunks hang off next.
class InUseLists : public ko_test::ThreadTest {
protected:
    void SetUp() override {
        ThreadTest::SetUp();
        released.clear();
        INUSE_reset(&list_);
    }
    void TearDown() override {
        // A null callback empties the list without counting anything, so chunks taken by a test go
        // back before the base fixture is torn down.
        INUSE_release_all(&list_, nullptr);
        ThreadTest::TearDown();
    }
    // Object addresses: the slots of this array.
    void* object(int n) { return &objects_[n]; }
    int chunks() const {
        int n = 0;
        for (const InUseList* chunk = &list_; chunk; chunk = chunk->next)
            ++n;
        return n;
    }

    InUseList list_;
    int objects_[32] = {};
};

TEST_F(InUseLists, TwelveInsertsMakeTwoChunksReleasedOnce) {
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(INUSE_insert(&list_, object(i), false));
    // Read after the list has grown, so that releasing the second chunk must show as exactly one
    // more.
    const int spare = INUSE_free_chunk_count();
    ASSERT_EQ(chunks(), 2);
    // A chunk has 10 slots: objects 0 to 9 fill the first, and 10 and 11 land in slots 0 and 1 of
    // the second.
    EXPECT_EQ(list_.count, 10);
    EXPECT_EQ(list_.next->count, 2);
    EXPECT_EQ(list_.next->slots[1], object(11));

    EXPECT_TRUE(INUSE_release_all(&list_, &note_release));
    EXPECT_EQ(released.size(), 12u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(released[object(i)], 1) << i;
    EXPECT_EQ(list_.count, 0);
    EXPECT_EQ(list_.next, nullptr);
    EXPECT_EQ(INUSE_free_chunk_count(), spare + 1) << "the second chunk went to the free list";

    // Growing again takes the spare chunk back.
    for (int i = 0; i < 11; ++i)
        INUSE_insert(&list_, object(i), true);
    EXPECT_EQ(INUSE_free_chunk_count(), spare);

    released.clear();
    INUSE_release_all(&list_, nullptr);
    EXPECT_FALSE(INUSE_release_all(&list_, &note_release)) << "an empty list releases nothing";
    EXPECT_TRUE(released.empty());
}

TEST_F(InUseLists, DuplicatesAreRefusedUnlessAllowed) {
    EXPECT_TRUE(INUSE_insert(&list_, object(0), false));
    EXPECT_FALSE(INUSE_insert(&list_, object(0), false));
    EXPECT_EQ(list_.count, 1);
    EXPECT_TRUE(INUSE_insert(&list_, object(0), true));
    EXPECT_EQ(list_.count, 2);

    // A free slot in the first chunk must not hide the object in the second.
    INUSE_release_all(&list_, nullptr);
    // Objects 0 to 9 fill the first chunk, 10 and 11 go to the second. Deleting object 3 then
    // leaves a hole that an insert meets before it reaches object 11.
    for (int i = 0; i < 12; ++i)
        INUSE_insert(&list_, object(i), false);
    ASSERT_TRUE(INUSE_delete(&list_, object(3), false));
    EXPECT_FALSE(INUSE_insert(&list_, object(11), false));
    EXPECT_TRUE(INUSE_insert(&list_, object(20), false));
    EXPECT_EQ(list_.slots[3], object(20)) << "the first free slot is reused";

    INUSE_release_all(&list_, &note_release);
    EXPECT_EQ(released[object(11)], 1);
    EXPECT_EQ(released.count(object(3)), 0u);
}

TEST_F(InUseLists, DeletingTheLastUsedSlotDrawsTheCountBack) {
    for (int i = 0; i < 4; ++i)
        INUSE_insert(&list_, object(i), false);
    EXPECT_TRUE(INUSE_delete(&list_, object(1), false));
    EXPECT_TRUE(INUSE_delete(&list_, object(2), false));
    // The count marks the end of the used slots, not the number of objects: it stays 4 while slots
    // 1 and 2 are empty.
    EXPECT_EQ(list_.count, 4) << "a used slot still follows the free ones";
    EXPECT_TRUE(INUSE_delete(&list_, object(3), false));
    EXPECT_EQ(list_.count, 1) << "the count drops past every trailing free slot";
    EXPECT_FALSE(INUSE_delete(&list_, object(3), false));

    // First occurrence or every one.
    INUSE_release_all(&list_, nullptr);
    // Object 5 sits in slots 0, 2 and 3. Deleting one occurrence frees slot 0 only; deleting the
    // rest frees 2 and 3, and the count stops at 2 because slot 1 still holds object 6.
    for (int n : {5, 6, 5, 5})
        INUSE_insert(&list_, object(n), true);
    EXPECT_TRUE(INUSE_delete(&list_, object(5), false));
    EXPECT_EQ(list_.slots[0], nullptr);
    EXPECT_EQ(list_.slots[2], object(5));
    EXPECT_EQ(list_.count, 4);
    EXPECT_TRUE(INUSE_delete(&list_, object(5), true));
    EXPECT_EQ(list_.count, 2);
    EXPECT_EQ(list_.slots[1], object(6));

    // Every occurrence across chunks.
    INUSE_release_all(&list_, nullptr);
    // The seven odd passes insert object 7, on both sides of the chunk boundary at 10. The eight
    // even passes insert objects 0, 2 up to 14, which are the 8 left to release.
    for (int i = 0; i < 15; ++i)
        INUSE_insert(&list_, object(i % 2 ? 7 : i), true);
    EXPECT_TRUE(INUSE_delete(&list_, object(7), true));
    INUSE_release_all(&list_, &note_release);
    EXPECT_EQ(released.count(object(7)), 0u);
    EXPECT_EQ(released.size(), 8u);
}

}  // namespace
