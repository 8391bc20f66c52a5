// storage_harness_test.cpp: the storage tests' harness builds its database,
// reads pages 0 to 2 back as they were written, and leaves nothing behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/threads/scheduler.h"
#include "common/threads/thread_support.h"
#include "engine/storage/pages/database_file.h"
#include "engine/storage/pages/initial_pages.h"
#include "engine/storage/pages/page_header.h"
#include "tests/engine/storage_harness.h"

using namespace Kolvane;
using Kolvane::test::StorageHarness;

TEST(StorageHarness, BuildsADatabaseWhosePagesReadBackAsWritten) {
    const char* kolvane_before = std::getenv("KOLVANE");
    const std::string kolvane_saved = kolvane_before ? kolvane_before : "";
    std::string directory;
    {
        StorageHarness harness;
        directory = harness.directory();
        DatabaseRecord* database = harness.database();
        ASSERT_NE(database->file, nullptr);
        EXPECT_EQ(std::string(database->file->name), harness.database_path());
        EXPECT_EQ(database->page_size, 1024);
        EXPECT_EQ(database->ods_major, 10);
        EXPECT_EQ(database->ods_minor, 1);
        EXPECT_EQ(database->oldest_interesting, 1);
        EXPECT_NE(database->flags & DBB_sql_dialect_3, 0u);
        EXPECT_NE(database->flags & DBB_forced_writes, 0u);
        EXPECT_NE(database->file->flags & FILE_FORCED_WRITE, 0) << "the header asks for forced writes";

        // The context, the records and the scheduler are in place.
        EXPECT_EQ(ENG_current_context(), harness.context());
        EXPECT_EQ(harness.context()->database, database);
        EXPECT_EQ(harness.context()->attachment, harness.attachment());
        EXPECT_EQ(harness.attachment()->database, database);
        EXPECT_EQ(harness.context()->status_vector, harness.status());
        EXPECT_TRUE(SCH_thread_holds_engine());

        // Three pages on disk, each the create image, read back through the
        // chain and byte for byte in the file.
        const std::vector<uint8_t> bytes = StorageHarness::file_bytes(harness.database_path());
        ASSERT_EQ(bytes.size(), 3u * 1024);
        for (uint32_t page = 0; page < 3; ++page) {
            const std::vector<uint8_t> expected = harness.initial_page(page);
            EXPECT_EQ(harness.read_page(page), expected) << page;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + page * 1024)) << page;
        }
        EXPECT_TRUE(SCH_thread_holds_engine()) << "each transfer gives the engine back";
        EXPECT_EQ(DBIO_logical_page_count(database), 3u);
    }
    EXPECT_FALSE(std::filesystem::exists(directory));
    EXPECT_EQ(ENG_current_context(), nullptr);
    EXPECT_FALSE(SCH_thread_holds_engine());
    const char* kolvane_after = std::getenv("KOLVANE");
    EXPECT_EQ(kolvane_after ? std::string(kolvane_after) : std::string(), kolvane_saved);
}

TEST(StorageHarness, OptionsAndReattach) {
    StorageHarness harness({.page_size = 4096, .dialect = 1});
    DatabaseRecord* database = harness.database();
    EXPECT_EQ(database->page_size, 4096);
    EXPECT_EQ(database->flags & DBB_sql_dialect_3, 0u);
    const std::vector<uint8_t> map = harness.read_page(1);
    EXPECT_EQ(map, harness.initial_page(1));

    // A page written, the file closed and opened again as an attach does.
    std::vector<uint8_t> page(4096, 0x3C);
    harness.write_page(3, page.data());
    const DatabaseFile* before = database->file;
    EXPECT_EQ(harness.error_of([&] { harness.reattach(); }), 0);
    EXPECT_NE(database->file, before);
    EXPECT_EQ(harness.read_page(3), page);
    EXPECT_EQ(harness.read_page(0), harness.initial_page(0));
    EXPECT_EQ(database->page_size, 4096);
}

TEST(StorageHarness, WithoutTheFileOrTheScheduler) {
    StorageHarness harness({.create = false, .enter_engine = false});
    EXPECT_EQ(harness.database()->file, nullptr);
    EXPECT_FALSE(SCH_thread_holds_engine());
    EXPECT_FALSE(std::filesystem::exists(harness.database_path()));
    EXPECT_EQ(ENG_current_context(), harness.context());
}

TEST(StorageHarness, ErrorOfReportsThePostedCode) {
    StorageHarness harness;
    std::vector<uint8_t> page(1024);
    EXPECT_EQ(harness.error_of([] {}), 0);
    EXPECT_EQ(
        harness.error_of([&] { DBIO_read_page(harness.database()->file, harness.database(), 1u << 31, page.data()); }),
        qel_db_corrupt);
    EXPECT_EQ(harness.status()[0], 1);
    EXPECT_EQ(harness.status()[1], qel_db_corrupt);
}
