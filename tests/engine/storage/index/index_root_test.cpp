// index_root_test.cpp: slots of the index root page: reservation, reuse,
// the 64-slot limit, compaction, descriptions and damaged pages.
#include "engine/storage/index/index_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/engine/storage/index/index_fixture.h"

namespace {

using namespace Kolvane;

// Gives segment s the field id s + 1 and the key type s, so no two segments of a description are
// equal and a block that is mixed up or shifted shows in a comparison. Three segments, for
// example, become {1, 0}, {2, 1}, {3, 2}.
IndexDescription description_of(uint16_t segments, uint8_t flags = 0) {
    IndexDescription description;
    description.segment_count = segments;
    description.flags = flags;
    for (uint16_t s = 0; s < segments; ++s)
        description.segments[s] = {static_cast<uint16_t>(s + 1), static_cast<uint16_t>(s)};
    return description;
}

// A root page held in plain memory, for the calls that take page bytes and a size and need no
// engine context. Apart from the page type every byte starts as zero, so the slot count starts at
// 0.
struct RootImage {
    explicit RootImage(uint32_t size = 1024) : page(size, 0) {
        reinterpret_cast<PageHeader*>(page.data())->page_type = PT_INDEX_ROOT;
    }
    // Points into the vector's storage, so it holds only while page is not resized; the tests here
    // never resize it.
    IndexDirectoryPage* root() { return reinterpret_cast<IndexDirectoryPage*>(page.data()); }
    // Returns the id that the reservation wrote into the description. The check inside does not
    // stop the test, so after a refused reservation the returned id means nothing.
    uint8_t reserve(uint16_t segments, uint32_t transaction = 0) {
        IndexDescription description = description_of(segments);
        EXPECT_EQ(BTX_reserve_slot_in_page(page.data(), size(), &description, transaction), SlotReservation::reserved);
        return description.id;
    }
    // A nonzero root page turns a reserved slot into a finished index; until then the slot counts
    // as still being built.
    void build(uint8_t id, uint32_t root_page) { BTX_root_slot(page.data(), id)->root = root_page; }
    // Frees the slot by clearing both root and flags. The segment count and descriptor offset stay
    // behind in the slot, so the descriptor space is not given back here.
    void drop(uint8_t id) {
        BTX_root_slot(page.data(), id)->root = 0;
        BTX_root_slot(page.data(), id)->flags = 0;
    }
    uint32_t size() const { return static_cast<uint32_t>(page.size()); }
    std::vector<uint8_t> page;
};

TEST(IndexRootPage, FreedSlotIsReusedAndTheCountStays) {
    RootImage image;
    // Ids are handed out in rising order from 0, and each slot is built before the next one is
    // asked for.
    for (uint8_t id = 0; id < 3; ++id) {
        EXPECT_EQ(image.reserve(2, 7), id);
        image.build(id, 100 + id);
    }
    // Even the highest slot leaves the count at 3 when freed: the count covers slots ever handed
    // out, not slots in use. The next reservation then takes id 2 again instead of growing to id
    // 3, although it asks for one segment where the old index had two.
    image.drop(2);
    IndexDescription description;
    EXPECT_FALSE(BTX_slot_description(image.page.data(), &description, 2));
    EXPECT_EQ(image.root()->slot_count, 3);
    EXPECT_EQ(image.reserve(1), 2);
    EXPECT_EQ(image.root()->slot_count, 3);
    EXPECT_TRUE(BTX_root_page_sound(image.page.data(), image.size()));
}

TEST(IndexRootPage, SixtyFourSlotsAreTheLimit) {
    // The larger page leaves room for 64 slots and their descriptors, so the refusal comes from
    // the slot limit and not from lack of space.
    RootImage image(4096);
    for (int n = 0; n < kMaxIndexSlots; ++n)
        image.build(image.reserve(1), 50);
    IndexDescription description = description_of(1);
    EXPECT_EQ(BTX_reserve_slot_in_page(image.page.data(), image.size(), &description, 0), SlotReservation::too_many);
    // One free slot in the middle is enough to reserve again, and its id is the one handed out.
    image.drop(17);
    EXPECT_EQ(image.reserve(1), 17);
}

TEST(IndexRootPage, UsedUpDescriptorSpaceIsCompactedWithContentsKept) {
    RootImage image;
    // 0 in use, 1 in progress, then 16-segment blocks until the page is full.
    image.build(image.reserve(16), 40);
    // Left unbuilt on purpose: its root is still 0, yet compaction has to keep it like a finished
    // index, together with its transaction 99.
    image.reserve(16, 99);
    std::vector<uint8_t> ids;
    // A block of 16 segments takes 64 bytes, so 1024 bytes hold fewer than 16 of them, and the
    // loop ends for lack of space long before the 64 slots run out.
    for (;;) {
        IndexDescription description = description_of(16);
        if (BTX_reserve_slot_in_page(image.page.data(), image.size(), &description, 0) != SlotReservation::reserved)
            break;
        image.build(description.id, 60);
        ids.push_back(description.id);
    }
    // With a single id the loop below would drop nothing, and there would be no space to win back.
    ASSERT_GE(ids.size(), 2u);
    // Dropping all but the lowest block leaves the space below it used up.
    for (size_t i = 0; i + 1 < ids.size(); ++i)
        image.drop(ids[i]);
    IndexDescription before0;
    ASSERT_TRUE(BTX_slot_description(image.page.data(), &before0, 0));
    // Copied by value, since the reservation below may rewrite the slot's descriptor offset in the
    // page. The 64 bytes saved next are its 16 segments of 4 bytes each.
    const IndexRootSlot slot1 = *BTX_root_slot(image.page.data(), 1);
    const std::vector<uint8_t> block1(image.page.begin() + slot1.descriptor_offset,
                                      image.page.begin() + slot1.descriptor_offset + 64);
    const std::vector<uint8_t> untouched = image.page;
    IndexDescription wide = description_of(16);
    // The page refused this same request a moment ago, so it can succeed now only by gathering the
    // space of the dropped blocks.
    ASSERT_EQ(BTX_reserve_slot_in_page(image.page.data(), image.size(), &wide, 0), SlotReservation::reserved);
    EXPECT_NE(image.page, untouched);
    IndexDescription after0;
    ASSERT_TRUE(BTX_slot_description(image.page.data(), &after0, 0));
    EXPECT_EQ(std::memcmp(before0.segments, after0.segments, sizeof before0.segments), 0);
    // The slot is read again because its block may have moved; the old contents are looked for at
    // the new offset.
    const IndexRootSlot* moved1 = BTX_root_slot(image.page.data(), 1);
    EXPECT_EQ(std::memcmp(block1.data(), image.page.data() + moved1->descriptor_offset, 64), 0);
    EXPECT_EQ(moved1->transaction_or_selectivity, 99u);
    EXPECT_TRUE(BTX_root_page_sound(image.page.data(), image.size()));
}

TEST(IndexRootPage, FullPageIsRefusedUnchanged) {
    RootImage image;
    // Nothing is dropped here, so compaction has no space to gain and the page stays full.
    for (;;) {
        IndexDescription description = description_of(16);
        if (BTX_reserve_slot_in_page(image.page.data(), image.size(), &description, 0) != SlotReservation::reserved)
            break;
        image.build(description.id, 60);
    }
    // Taken after the page is full, so that the refusal that follows can be held against it byte
    // for byte: a refused reservation must leave no partial slot, count or moved block behind.
    const std::vector<uint8_t> before = image.page;
    IndexDescription description = description_of(16);
    EXPECT_EQ(BTX_reserve_slot_in_page(image.page.data(), image.size(), &description, 0), SlotReservation::page_full);
    EXPECT_EQ(image.page, before);
}

TEST(IndexRootPage, DamagedImagesAreRefused) {
    struct Case {
        const char* what;
        void (*damage)(RootImage&);
    };
    // Each block in these images has two segments, 8 bytes. An offset of 1020 therefore ends at
    // 1028, past the 1024 bytes of the page.
    const Case cases[] = {
        {"slot count above 64", [](RootImage& i) { i.root()->slot_count = 65; }},
        {"descriptors past the page end",
         [](RootImage& i) { BTX_root_slot(i.page.data(), 0)->descriptor_offset = 1020; }},
        {"descriptors over the slot array",
         [](RootImage& i) { BTX_root_slot(i.page.data(), 0)->descriptor_offset = 24; }},
        {"overlapping blocks",
         [](RootImage& i) {
             // Slot 1 now covers bytes 4 to 12 counted from slot 0's offset, while slot 0 covers 0
             // to 8, so they share four bytes.
             BTX_root_slot(i.page.data(), 1)->descriptor_offset = BTX_root_slot(i.page.data(), 0)->descriptor_offset +
                                                                  4;
         }},
        {"no segments", [](RootImage& i) { BTX_root_slot(i.page.data(), 0)->segment_count = 0; }},
    };
    // Every case gets a fresh image, so damage does not carry over. Two indices are built because
    // an overlap needs a second block.
    for (const Case& c : cases) {
        RootImage image;
        image.build(image.reserve(2), 30);
        image.build(image.reserve(2), 31);
        c.damage(image);
        EXPECT_FALSE(BTX_root_page_sound(image.page.data(), image.size())) << c.what;
    }
}

TEST(IndexRootCache, ReserveStoreLookUpAndClear) {
    test::IndexHarness harness;
    // Sized for the slot limit, so that it can take a description for every slot a root page may
    // have.
    IndexDescription descriptions[kMaxIndexSlots];
    EXPECT_EQ(BTX_index_descriptions(harness.context(), harness.relation(), descriptions), 0);
    IndexDescription description = description_of(2, IDXF_UNIQUE);
    BTX_reserve_slot(harness.context(), harness.relation(), 12, &description);
    IndexDescription found;
    EXPECT_EQ(BTX_lookup_description(harness.context(), harness.relation(), description.id, &found),
              IndexLookup::missing);  // still being built
    // Storing the root ends the build: the same lookup that said missing now finds the index. 0.25
    // has an exact binary form, so the selectivity can be compared for equality below.
    BTX_store_root(harness.context(), harness.relation(), description.id, 77, 0.25f);
    ASSERT_EQ(BTX_lookup_description(harness.context(), harness.relation(), description.id, &found),
              IndexLookup::found);
    EXPECT_EQ(found.root, 77);
    EXPECT_EQ(found.selectivity, 0.25f);
    EXPECT_EQ(found.flags, IDXF_UNIQUE);
    EXPECT_EQ(found.segments[1].field_id, 2);
    EXPECT_EQ(BTX_index_descriptions(harness.context(), harness.relation(), descriptions), 1);
    // Clearing hands back the root page the slot held, 77. The lookup after it shows that no
    // earlier description is still served.
    EXPECT_EQ(BTX_clear_slot(harness.context(), harness.relation(), description.id), 77);
    EXPECT_EQ(BTX_lookup_description(harness.context(), harness.relation(), description.id, &found),
              IndexLookup::missing);
}

TEST(IndexRootCache, TooManyIndicesIsRefusedWithItsCodes) {
    test::IndexHarness harness(4096);
    // These slots are reserved but never given a root, so indices still being built count towards
    // the limit too.
    for (int n = 0; n < kMaxIndexSlots; ++n) {
        IndexDescription description = description_of(1);
        BTX_reserve_slot(harness.context(), harness.relation(), 0, &description);
    }
    IndexDescription description = description_of(1);
    EXPECT_EQ(harness.error_of([&] { BTX_reserve_slot(harness.context(), harness.relation(), 0, &description); }),
              qel_no_meta_update);
    // The status vector carries a second code at place 3 and that code's number, the limit of 64,
    // at place 5.
    EXPECT_EQ(harness.status()[3], qel_max_idx);
    EXPECT_EQ(harness.status()[5], kMaxIndexSlots);
}

}  // namespace
