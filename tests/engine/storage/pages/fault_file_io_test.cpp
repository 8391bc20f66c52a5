// fault_file_io_test.cpp: the test file layer's model of the disk (what a
// power loss keeps and drops), and what the database files do over it:
// the pages a database is created with survive a power loss once forced
// writes are on.

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <vector>

#include "engine/storage/pages/database_file.h"
#include "tests/engine/storage/pages/fault_file_io.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;
using Kolvane::test::FaultFileIo;
using Kolvane::test::StorageHarness;

namespace {

std::vector<uint8_t> filled(uint32_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

}  // namespace

// Writes through an ordinary descriptor are pending until a flush
// succeeds; a failed flush dooms them for good; write-through writes are on
// disk at once; a power loss puts back what dropped writes replaced.
TEST(FaultFileIo, PowerLossKeepsOnlyWhatReachedTheDisk) {
    FaultFileIo disk;
    StorageHarness harness({.load_header = false});
    DatabaseRecord* database = harness.database();
    const uint32_t size = database->page_size;
    harness.write_page(3, filled(size, 3).data());
    DBIO_flush_files(database->file);
    harness.write_page(3, filled(size, 33).data());  // pending over a durable page
    harness.write_page(4, filled(size, 4).data());   // pending past the durable end
    EXPECT_EQ(disk.pending_writes(), 2u);

    disk.fail_at(FaultFileIo::Call::flush, 1, EIO);
    EXPECT_EQ(harness.error_of([&] { DBIO_flush_files(database->file); }), qel_io_error);
    EXPECT_TRUE(database->file->sync_failed());
    EXPECT_EQ(harness.error_of([&] { DBIO_flush_files(database->file); }), qel_io_error)
        << "a failed file is not flushed again";
    EXPECT_EQ(harness.error_of([&] { harness.write_page(5, filled(size, 5).data()); }), qel_io_error)
        << "nor written";
    EXPECT_EQ(disk.pending_writes(), 2u) << "doomed, not forgotten";

    DBIO_close_files(database->file);
    EXPECT_EQ(disk.power_loss(), 2u);
    harness.reattach();
    EXPECT_EQ(harness.read_page(3), filled(size, 3)) << "the durable image came back";
    EXPECT_EQ(DBIO_file_pages(database->file, size), 4u) << "the page past the durable end is gone";

    // Forced writes: on disk when the write returns.
    DBIO_set_forced_writes(database->file, true);
    harness.write_page(4, filled(size, 44).data());
    EXPECT_EQ(disk.pending_writes(), 0u);
    DBIO_close_files(database->file);
    EXPECT_EQ(disk.power_loss(), 0u);
    harness.reattach();
    EXPECT_EQ(harness.read_page(4), filled(size, 44));
}

// A random power loss drops each pending page or keeps it whole.
TEST(FaultFileIo, RandomPowerLossDropsWholePages) {
    FaultFileIo disk;
    StorageHarness harness({.load_header = false});
    DatabaseRecord* database = harness.database();
    const uint32_t size = database->page_size;
    for (uint32_t page = 3; page < 43; ++page)
        harness.write_page(page, filled(size, 1).data());
    DBIO_flush_files(database->file);
    for (uint32_t page = 3; page < 43; ++page)
        harness.write_page(page, filled(size, 2).data());
    DBIO_close_files(database->file);
    std::mt19937 random(7);
    const size_t dropped = disk.power_loss(&random);
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, 40u);
    harness.reattach();
    size_t old_pages = 0;
    for (uint32_t page = 3; page < 43; ++page) {
        const std::vector<uint8_t> image = harness.read_page(page);
        EXPECT_TRUE(image == filled(size, 1) || image == filled(size, 2)) << "page " << page << " is torn";
        old_pages += image == filled(size, 1);
    }
    EXPECT_EQ(old_pages, dropped);
}

// The pages a create writes go through the ordinary descriptor; turning
// forced writes on at the attach flushes them first, so a power loss right
// after leaves a database that opens.
TEST(FaultFileIo, ForcedWritesFlushWhatWasWrittenBefore) {
    FaultFileIo disk;
    StorageHarness harness;
    EXPECT_TRUE(harness.database()->file->flags & FILE_FORCED_WRITE);
    EXPECT_EQ(disk.pending_writes(), 0u);
    DBIO_close_files(harness.database()->file);
    EXPECT_EQ(disk.power_loss(), 0u);
    EXPECT_EQ(harness.error_of([&] { harness.reattach(); }), 0);
    for (uint32_t page = 0; page < 3; ++page)
        EXPECT_EQ(harness.read_page(page), harness.initial_page(page)) << "page " << page;
}
