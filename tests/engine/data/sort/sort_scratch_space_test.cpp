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
    SortScratchFile* file = nullptr;
    SortScratchFile* got = nullptr;
    const uint64_t a = SORTER_allocate_space(&space, 1000, &file);
    const uint64_t b = SORTER_allocate_space(&space, 500, &got);
    EXPECT_EQ(got, file);
    const uint64_t c = SORTER_allocate_space(&space, 2000, &got);
    EXPECT_EQ(got, file);
    const uint64_t d = SORTER_allocate_space(&space, 300, &got);
    EXPECT_EQ(got, file);
    EXPECT_EQ(std::vector<uint64_t>({a, b, c, d}), std::vector<uint64_t>({0, 1000, 1500, 3500}));
    SORTER_free_space(&space, file, a, 1000);
    SORTER_free_space(&space, file, c, 2000);
    // 400 bytes: the smaller free region (1000 at 0) gives its last bytes.
    const uint64_t e = SORTER_allocate_space(&space, 400, &got);
    EXPECT_EQ(e, 600u);
    // An exact fit is taken whole.
    const uint64_t f = SORTER_allocate_space(&space, 2000, &got);
    EXPECT_EQ(f, 1500u);
    ASSERT_EQ(file->free_regions.size(), 1u);
    // Freeing the regions around the gap joins all three.
    SORTER_free_space(&space, file, e, 400);  // joins 0..600
    SORTER_free_space(&space, file, b, 500);  // joins 0..1500 (touching 1000..1500)
    ASSERT_EQ(file->free_regions.size(), 1u);
    EXPECT_EQ(file->free_regions[0].offset, 0u);
    EXPECT_EQ(file->free_regions[0].size, 1500u);
    SORTER_free_space(&space, file, f, 2000);
    ASSERT_EQ(file->free_regions.size(), 1u);
    EXPECT_EQ(file->free_regions[0].size, 3500u);
    EXPECT_EQ(file->size, 3800u);
    EXPECT_EQ(space.file_count(), 1u);
}

TEST_F(SortScratchSpaceTest, AFileIsNotGrownPastItsLimit) {
    SortScratchSpace space;
    SortScratchFile* first = nullptr;
    SortScratchFile* got = nullptr;
    SORTER_allocate_space(&space, SORTER_file_limit - 100, &first);
    EXPECT_EQ(SORTER_allocate_space(&space, 100, &got), SORTER_file_limit - 100);
    EXPECT_EQ(got, first);
    SortScratchFile* second = nullptr;
    EXPECT_EQ(SORTER_allocate_space(&space, 1, &second), 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(space.file_count(), 2u);
    EXPECT_EQ(SORTER_temp_directories()->used, SORTER_file_limit + 1);
}

TEST_F(SortScratchSpaceTest, DirectoriesTakeRunsUpToTheirLimitsInTurn) {
    Kolvane::test::ScratchDir second_dir{"sort2"};
    root_.configure("TempDirectories = " + scratch() + " 1000000;" + second_dir.str() + "\nSortMemUpperLimit = 0\n");
    SORTER_reset_temp_directories_for_tests();
    {
        SortScratchSpace space;
        SortScratchFile* a = nullptr;
        SortScratchFile* b = nullptr;
        SORTER_allocate_space(&space, 400000, &a);
        SORTER_allocate_space(&space, 400000, &b);
        EXPECT_EQ(b, a);
        SORTER_allocate_space(&space, 400000, &b);  // would pass the limit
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
    SortScratchFile* file = nullptr;
    SORTER_allocate_space(&space, 600, &file);
    try {
        SORTER_allocate_space(&space, 600, &file);  // neither the file nor a new one fits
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
