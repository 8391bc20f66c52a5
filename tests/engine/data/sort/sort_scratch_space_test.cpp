// sort_scratch_space_test.cpp: regions of a sort's scratch files: best fit,
// joining freed neighbours, growth within the file limit and the directory
// limits.
#include "engine/data/sort/sort_scratch_space.h"

#include <gtest/gtest.h>

#include "common/errors/exceptions.h"
#include "tests/engine/data/sort/sort_fixture.h"

using namespace Kolvane;
using Kolvane::test::SortScratchTest;

namespace {

class SortScratchSpaceTest : public SortScratchTest {
protected:
    // No memory budget: the space is only bookkeeping over sparse files.
    void SetUp() override {
        SortScratchTest::SetUp();
        configure("SortMemUpperLimit = 0\n");
    }
};

TEST_F(SortScratchSpaceTest, FreedRegionsAreReusedBestFitAndJoined) {
    SortScratchSpace space;
    uint64_t a, b, c, d;
    SortScratchFile* file = space.allocate(1000, &a);
    EXPECT_EQ(space.allocate(500, &b), file);
    EXPECT_EQ(space.allocate(2000, &c), file);
    EXPECT_EQ(space.allocate(300, &d), file);
    EXPECT_EQ(std::vector<uint64_t>({a, b, c, d}), std::vector<uint64_t>({0, 1000, 1500, 3500}));
    space.release(file, a, 1000);
    space.release(file, c, 2000);
    // 400 bytes: the smaller free region (1000 at 0) gives its last bytes.
    uint64_t e;
    space.allocate(400, &e);
    EXPECT_EQ(e, 600u);
    // An exact fit is taken whole.
    uint64_t f;
    space.allocate(2000, &f);
    EXPECT_EQ(f, 1500u);
    ASSERT_EQ(file->free_regions.size(), 1u);
    // Freeing the regions around the gap joins all three.
    space.release(file, e, 400);  // joins 0..600
    space.release(file, b, 500);  // joins 0..1500 (touching 1000..1500)
    ASSERT_EQ(file->free_regions.size(), 1u);
    EXPECT_EQ(file->free_regions[0].offset, 0u);
    EXPECT_EQ(file->free_regions[0].size, 1500u);
    space.release(file, f, 2000);
    ASSERT_EQ(file->free_regions.size(), 1u);
    EXPECT_EQ(file->free_regions[0].size, 3500u);
    EXPECT_EQ(file->size, 3800u);
    EXPECT_EQ(space.file_count(), 1u);
}

TEST_F(SortScratchSpaceTest, AFileIsNotGrownPastItsLimit) {
    SortScratchSpace space;
    uint64_t offset;
    SortScratchFile* first = space.allocate(SORTER_file_limit - 100, &offset);
    EXPECT_EQ(space.allocate(100, &offset), first);
    EXPECT_EQ(offset, SORTER_file_limit - 100);
    SortScratchFile* second = space.allocate(1, &offset);
    EXPECT_NE(second, first);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(space.file_count(), 2u);
    EXPECT_EQ(SORTER_temp_directories()->used, SORTER_file_limit + 1);
}

TEST_F(SortScratchSpaceTest, DirectoriesTakeRunsUpToTheirLimitsInTurn) {
    Kolvane::test::ScratchDir second_dir{"sort2"};
    root_.configure("TempDirectories = " + scratch() + " 1000000;" + second_dir.str() + "\nSortMemUpperLimit = 0\n");
    SORTER_reset_temp_directories_for_tests();
    {
        SortScratchSpace space;
        uint64_t offset;
        SortScratchFile* a = space.allocate(400000, &offset);
        EXPECT_EQ(space.allocate(400000, &offset), a);
        SortScratchFile* b = space.allocate(400000, &offset);  // would pass the limit
        EXPECT_NE(a, b);
        EXPECT_EQ(a->directory->path.rfind(dir_.path().string(), 0), 0u);
        EXPECT_EQ(b->directory->path.rfind(second_dir.path().string(), 0), 0u);
        EXPECT_EQ(a->directory->used, 800000u);
        EXPECT_EQ(Kolvane::test::open_files_in(second_dir.str()), 1);
    }
    // All given back when the space goes.
    for (SortTempDirectory* d = SORTER_temp_directories(); d; d = d->next)
        EXPECT_EQ(d->used, 0u);
    EXPECT_EQ(Kolvane::test::names_in(second_dir.str()), 0u);
    EXPECT_EQ(Kolvane::test::open_files_in(second_dir.str()), 0);
}

TEST_F(SortScratchSpaceTest, NoDirectoryWithRoomIsTheSortsMemoryError) {
    configure("SortMemUpperLimit = 0\n", "1000");
    SortScratchSpace space;
    uint64_t offset;
    space.allocate(600, &offset);
    try {
        space.allocate(600, &offset);  // neither the file nor a new one fits
        FAIL() << "no error";
    } catch (const status_exception& e) {
        EXPECT_EQ(e.value(), qel_sort_mem_err);
    }
    // The directory is not entered again with a fresh limit.
    size_t directories = 0;
    for (SortTempDirectory* d = SORTER_temp_directories(); d; d = d->next)
        ++directories;
    EXPECT_EQ(directories, 1u);
    EXPECT_EQ(SORTER_temp_directories()->used, 600u);
}

}  // namespace
