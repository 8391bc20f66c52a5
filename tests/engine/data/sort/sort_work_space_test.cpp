// sort_work_space_test.cpp: the work space's memory and file blocks under
// the process-wide budget, transfers over block boundaries, and the raw
// scratch-file I/O with its retries.
#include "engine/data/sort/sort_work_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <vector>

#include "common/errors/exceptions.h"
#include "platform/file.h"
#include "tests/engine/data/sort/sort_fixture.h"

using namespace Kolvane;
using Kolvane::test::SortScratchTest;

namespace {

class SortWorkSpaceTest : public SortScratchTest {
protected:
    void SetUp() override {
        SortScratchTest::SetUp();
        SORTER_open_scratch(&file_, scratch().c_str(), SORTER_sort_prefix);
    }
    void TearDown() override {
        SORTER_close_scratch(&file_);
        SortScratchTest::TearDown();
    }

    std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
        std::vector<uint8_t> bytes(length);
        std::iota(bytes.begin(), bytes.end(), seed);
        return bytes;
    }

    std::vector<uint8_t> file_bytes(uint64_t offset, size_t length) {
        std::vector<uint8_t> bytes(length);
        size_t done = 0;
        EXPECT_TRUE(plat::read_at(file_.fd, bytes.data(), length, offset, &done, nullptr));
        return bytes;
    }

    ScratchFile file_;
};

TEST_F(SortWorkSpaceTest, LimitZeroGoesStraightToTheFile) {
    configure("SortMemUpperLimit = 0\n");
    SortWorkSpacePtr space = SWS_create(&file_, 100);
    EXPECT_EQ(space->block_count(), 0u);
    const std::vector<uint8_t> data = pattern(300, 1);
    EXPECT_EQ(SWS_write(space.get(), 5000, data.data(), data.size()), 5300u);
    EXPECT_EQ(file_bytes(5000, 300), data);  // positions are file offsets
    std::vector<uint8_t> back(300);
    EXPECT_EQ(SWS_read(space.get(), 5000, back.data(), back.size()), 5300u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(SWS_memory_in_use(), 0);
}

TEST_F(SortWorkSpaceTest, GrowthFillsMemoryBlocksThenTheFile) {
    configure("SortMemBlockSize = 1048576\nSortMemUpperLimit = 2097152\n");
    SortWorkSpacePtr space = SWS_create(&file_, 0);
    SWS_extend(space.get(), 1048576);
    SWS_extend(space.get(), 1048576);
    SWS_extend(space.get(), 100);  // beyond the budget: a file block of just the growth
    ASSERT_EQ(space->block_count(), 3u);
    EXPECT_TRUE(space->block_at(0)->in_memory());
    EXPECT_TRUE(space->block_at(1)->in_memory());
    EXPECT_FALSE(space->block_at(2)->in_memory());
    EXPECT_EQ(space->block_at(2)->size(), 100u);
    EXPECT_EQ(space->file_extent(), 100u);
    EXPECT_EQ(SWS_memory_in_use(), 2097152);
    SWS_extend(space.get(), 50);  // continues the file block
    EXPECT_EQ(space->block_count(), 3u);
    EXPECT_EQ(space->block_at(2)->size(), 150u);

    // The file block maps position 2 MB onto file offset 0.
    const std::vector<uint8_t> data = pattern(150, 7);
    SWS_write(space.get(), 2097152, data.data(), data.size());
    EXPECT_EQ(file_bytes(0, 150), data);

    // A second space shares the budget: it gets no memory.
    ScratchFile other;
    SORTER_open_scratch(&other, scratch().c_str(), SORTER_sort_prefix);
    ScratchFileGuard close_other(&other);
    {
        SortWorkSpacePtr second = SWS_create(&other, 4096);
        ASSERT_EQ(second->block_count(), 1u);
        EXPECT_FALSE(second->block_at(0)->in_memory());
    }
    // Destroying the space gives its memory blocks back to the budget.
    space.reset();
    EXPECT_EQ(SWS_memory_in_use(), 0);
}

TEST_F(SortWorkSpaceTest, SmallGrowthTakesAWholeBlockAndIsCoveredByIt) {
    configure("SortMemBlockSize = 4096\nSortMemUpperLimit = 1048576\n");
    SortWorkSpacePtr space = SWS_create(&file_, 100);
    SWS_extend(space.get(), 3000);
    SWS_extend(space.get(), 996);
    EXPECT_EQ(space->block_count(), 1u);
    EXPECT_EQ(space->logical_size(), 4096u);
    SWS_extend(space.get(), 1);
    EXPECT_EQ(space->block_count(), 2u);
    EXPECT_EQ(space->physical_size(), 8192u);
}

TEST_F(SortWorkSpaceTest, TransfersAcrossBlocksAreSplit) {
    configure("SortMemBlockSize = 4096\nSortMemUpperLimit = 8192\n");
    SortWorkSpacePtr space = SWS_create(&file_, 4096);
    SWS_extend(space.get(), 4096);
    SWS_extend(space.get(), 4096);  // the third block is in the file
    ASSERT_EQ(space->block_count(), 3u);
    // 10000 bytes from 50: the end of block 0, all of block 1, part of the file block.
    const std::vector<uint8_t> data = pattern(10000, 3);
    EXPECT_EQ(SWS_write(space.get(), 50, data.data(), data.size()), 10050u);
    std::vector<uint8_t> part(4046);
    EXPECT_EQ(const_cast<WorkSpaceBlock*>(space->block_at(0))->read(50, part.data(), part.size()), 4046u);
    EXPECT_EQ(part, std::vector<uint8_t>(data.begin(), data.begin() + 4046));
    EXPECT_EQ(file_bytes(0, 10050 - 8192), std::vector<uint8_t>(data.end() - (10050 - 8192), data.end()));
    std::vector<uint8_t> back(10000);
    EXPECT_EQ(SWS_read(space.get(), 50, back.data(), back.size()), 10050u);
    EXPECT_EQ(back, data);
}

TEST_F(SortWorkSpaceTest, ReadingBeyondTheBlocksTransfersNothing) {
    configure("SortMemBlockSize = 4096\nSortMemUpperLimit = 1048576\n");
    SortWorkSpacePtr space = SWS_create(&file_, 4096);
    uint8_t byte = 0;
    EXPECT_EQ(SWS_read(space.get(), 4096, &byte, 1), 4096u);
    EXPECT_EQ(SWS_read(space.get(), 1 << 20, &byte, 1), uint64_t{1} << 20);
    // A write past the end extends the space first.
    EXPECT_EQ(SWS_write(space.get(), 10000, &byte, 1), 10001u);
    EXPECT_EQ(space->logical_size(), 10001u);
}

TEST_F(SortWorkSpaceTest, PositionsBeyondFourGigabytes) {
    configure("SortMemUpperLimit = 0\n");
    SortWorkSpacePtr space = SWS_create(&file_, 0);
    const uint64_t far = (uint64_t{5} << 32) + 12;  // a sparse file; nothing in between is written
    const std::vector<uint8_t> data = pattern(64, 9);
    EXPECT_EQ(SWS_write(space.get(), far, data.data(), data.size()), far + 64);
    EXPECT_EQ(space->logical_size(), far + 64);
    std::vector<uint8_t> back(64);
    EXPECT_EQ(SWS_read(space.get(), far, back.data(), back.size()), far + 64);
    EXPECT_EQ(back, data);
}

// ---- raw I/O ----

int interrupted_calls = 0;
bool short_reads = false;

bool flaky_transfer(ScratchDirection direction, int fd, void* buffer, size_t count, uint64_t offset, size_t* done,
                    plat::OsError* error) {
    if (interrupted_calls > 0) {
        --interrupted_calls;
        *done = 0;
        *error = plat::error_from(EINTR);
        return false;
    }
    if (direction == ScratchDirection::read && short_reads) {
        // One byte per call, then the end of the file.
        const bool ok = plat::read_at(fd, buffer, 1, offset, done, error);
        if (ok)
            *error = plat::error_from(ENODATA);
        return false;
    }
    if (direction == ScratchDirection::read)
        return plat::read_at(fd, buffer, count, offset, done, error);
    *done = count;
    return plat::write_at(fd, buffer, count, offset, error);
}

TEST_F(SortWorkSpaceTest, InterruptedTransfersAreRetriedAndShortReadsFail) {
    const std::vector<uint8_t> data = pattern(64, 5);
    SORTER_set_transfer_for_tests(flaky_transfer);
    interrupted_calls = 3;
    EXPECT_EQ(SORTER_write(&file_, 0, data.data(), data.size()), 64u);
    interrupted_calls = SORTER_io_attempts - 1;
    std::vector<uint8_t> back(64);
    EXPECT_EQ(SORTER_read(&file_, 0, back.data(), back.size()), 64u);
    EXPECT_EQ(back, data);

    // Each attempt moves one byte: 20 bytes arrive, then the read fails.
    short_reads = true;
    Kolvane::test::clear_thread_status();
    try {
        SORTER_read(&file_, 0, back.data(), back.size());
        FAIL() << "no error";
    } catch (const status_exception& e) {
        EXPECT_EQ(e.value(), qel_io_error);
        const QEL_STATUS* v = ERRS_status_vector();
        EXPECT_STREQ(reinterpret_cast<const char*>(v[3]), "read");
        EXPECT_EQ(v[7], qel_io_read_err);
        EXPECT_EQ(v[8], STATUS_ARG_CODE);  // no host error to report
        EXPECT_EQ(v[9], qel_sort_err);
    }
    short_reads = false;
}

TEST_F(SortWorkSpaceTest, AScratchFileThatCannotBeMadeIsAnOpenError) {
    ScratchFile file;
    Kolvane::test::clear_thread_status();
    try {
        SORTER_open_scratch(&file, (scratch() + "missing/").c_str(), SORTER_sort_prefix);
        FAIL() << "no error";
    } catch (const status_exception& e) {
        EXPECT_EQ(e.value(), qel_io_error);
        const QEL_STATUS* v = ERRS_status_vector();
        EXPECT_STREQ(reinterpret_cast<const char*>(v[3]), "open");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v[5])).rfind(scratch() + "missing/ko_sort_", 0), 0u);
        EXPECT_EQ(v[7], qel_io_open_err);
        EXPECT_EQ(v[8], STATUS_ARG_UNIX);
        EXPECT_EQ(v[9], ENOENT);
    }
    EXPECT_EQ(file.fd, -1);
}

}  // namespace
