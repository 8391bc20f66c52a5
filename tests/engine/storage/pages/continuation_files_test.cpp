// continuation_files_test.cpp: a database that grows past its first file's
// last page into a second and a third file, the header pages those files
// get, and the chain opened again from the headers after a reattach.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/cache/cache_writer.h"
#include "engine/storage/pages/database_file.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/space/page_space.h"
#include "tests/engine/storage/cache/page_cache_fixture.h"

using namespace Kolvane;
using Kolvane::test::CacheHarness;
using Kolvane::test::test_body;

namespace {

// Takes pages until first_page .. last_page have been handed out, each
// marked with its own number.
void fill_pages(CacheHarness& cache, int32_t first_page, int32_t last_page) {
    // Demands that pages are handed out without a gap, so a test knows which file each page falls
    // in. A failed ASSERT leaves this helper only; the calling test goes on.
    for (int32_t expected = first_page; expected <= last_page; ++expected) {
        PageWindow window;
        PGSP_take_free_page(cache.context(), &window);
        ASSERT_EQ(window.page_number, expected);
        window.page[0] = PT_DATA;
        // The page's own number goes into its body, so a page later read from the wrong file or
        // offset gives itself away.
        test_body(window.page)->self = static_cast<uint32_t>(expected);
        test_body(window.page)->counter = 0xC0FFEE;
        PCACHE_release_page(cache.context(), &window);
    }
}

// Looks through a raw header image, from kHeaderClumps up to the clump_end the page itself
// records. A clump that is not there gives an empty string, the same as one of length 0.
std::string clump_text(const std::vector<uint8_t>& header, uint8_t type) {
    auto* page = reinterpret_cast<const HeaderPage*>(header.data());
    auto* clump = PGSP_find_clump_in_image(header.data(), static_cast<uint32_t>(header.size()), kHeaderClumps,
                                           page->clump_end, type);
    return clump ? std::string(reinterpret_cast<const char*>(clump->data()), clump->length) : std::string();
}

uint32_t clump_number(const std::vector<uint8_t>& header, uint8_t type) {
    std::string text = clump_text(header, type);
    uint32_t value = 0;
    // A clump that is missing or not four bytes long yields 0, so a test must expect a number
    // other than 0 to prove that the clump exists. The copy avoids reading a number through a
    // pointer that may not be aligned.
    if (text.size() == sizeof value)
        std::memcpy(&value, text.data(), sizeof value);
    return value;
}

}  // namespace

TEST(ContinuationFiles, DatabaseGrowsIntoASecondAndThirdFileAndReadsBackAfterReopen) {
    CacheHarness cache;
    DatabaseRecord* database = cache.harness.database();
    const std::string second = cache.harness.path("second.kdb");
    const std::string third = cache.harness.path("third.kdb");

    // Pages 0 to 2 belong to the newly created database, so 3 is the first one to be handed out.
    fill_pages(cache, 3, 9);
    uint32_t first = 10;
    // The new file starts right after page 9, the last one in use, so the requested start can
    // stand. The return value is the file's sequence in the chain, the primary being 0.
    EXPECT_EQ(PGSP_append_file(cache.context(), second.c_str(), &first), 1);
    fill_pages(cache, 10, 19);
    first = 20;
    EXPECT_EQ(PGSP_append_file(cache.context(), third.c_str(), &first), 2);
    fill_pages(cache, 20, 29);

    ASSERT_NE(database->file->next, nullptr);
    EXPECT_EQ(database->file->last_page, 9u);
    EXPECT_EQ(database->file->next->last_page, 19u);
    // Physical page 0 of a continuation file is its own header, so its logical pages are shifted
    // by one.
    EXPECT_EQ(database->file->next->header_offset, 1);

    // The files are examined after the shutdown, when the pages held in the cache have reached the
    // disk.
    cache.shutdown_and_reopen();

    // The files' own header pages.
    std::vector<uint8_t> bytes = Kolvane::test::StorageHarness::file_bytes(second);
    // One header page plus the ten logical pages 10 to 19.
    ASSERT_EQ(bytes.size(), 11u * 1024);
    std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 1024);
    EXPECT_EQ(header[0], PT_HEADER);
    EXPECT_EQ(reinterpret_cast<HeaderPage*>(header.data())->sequence, 1);
    EXPECT_EQ(reinterpret_cast<HeaderPage*>(header.data())->page_size, 1024);
    // Each header names the file that follows and the last logical page of its own file. These two
    // clumps are what the chain is rebuilt from further down.
    EXPECT_EQ(clump_text(header, HCLUMP_CONTINUATION_FILE), third);
    EXPECT_EQ(clump_number(header, HCLUMP_LAST_LOGICAL_PAGE), 19u);
    EXPECT_EQ(test_body(bytes.data() + 1024)->self, 10u);  // page 10 at its physical page 1

    std::vector<uint8_t> primary = cache.harness.read_page(0);
    EXPECT_EQ(clump_text(primary, HCLUMP_CONTINUATION_FILE), second);
    EXPECT_EQ(clump_number(primary, HCLUMP_LAST_LOGICAL_PAGE), 9u);

    // The reattach opened the primary alone; the chain comes from the headers.
    EXPECT_EQ(database->file->next, nullptr);
    PGSP_open_continuation_files(cache.context(), 0);
    DatabaseFile* file = database->file;
    // The last file has no upper bound, so it takes whatever pages come after 20.
    const uint32_t firsts[] = {0, 10, 20}, lasts[] = {9, 19, kDbioToEnd};
    for (int i = 0; i < 3; ++i, file = file->next) {
        ASSERT_NE(file, nullptr) << "file " << i;
        EXPECT_EQ(file->sequence, i);
        EXPECT_EQ(file->first_page, firsts[i]);
        EXPECT_EQ(file->last_page, lasts[i]);
        EXPECT_EQ(file->header_offset, i == 0 ? 0 : 1);
    }
    // Null after three steps: the chain holds exactly three files.
    EXPECT_EQ(file, nullptr);

    for (uint32_t page = 3; page <= 29; ++page) {
        std::vector<uint8_t> image = cache.harness.read_page(page);
        EXPECT_EQ(image[0], PT_DATA) << "page " << page;
        EXPECT_EQ(test_body(image.data())->self, page);
        EXPECT_EQ(test_body(image.data())->counter, 0xC0FFEEu);
    }

    // Allocation goes on where it stopped, in the third file.
    uint32_t count = 50;
    // The reopened database needs a page cache again before pages can be taken through it; the
    // reads above went through the harness.
    PCACHE_create(cache.context(), &count, false);
    fill_pages(cache, 30, 31);
    EXPECT_EQ(PGSP_last_used_page(cache.context()), 31);
}

TEST(ContinuationFiles, ExistingFileNameFailsWithTheCreateError) {
    CacheHarness cache;
    uint32_t first = 10;
    const std::string name = cache.harness.database_path();
    // The database's own path serves as a name that is certain to exist. The failed creation must
    // not leave a half-added file in the chain.
    EXPECT_EQ(cache.harness.error_of([&] { PGSP_append_file(cache.context(), name.c_str(), &first); }), qel_io_error);
    EXPECT_EQ(cache.harness.database()->file->next, nullptr);
}

TEST(ContinuationFiles, FirstPageInUseIsMovedAboveThePagesInUse) {
    CacheHarness cache;
    fill_pages(cache, 3, 12);
    // Passed by pointer because the call may raise it. Pages up to 12 are taken, so the requested
    // 5 becomes 13 and the primary file ends at 12.
    uint32_t first = 5;  // pages 5 .. 12 are in use in the primary file
    EXPECT_EQ(PGSP_append_file(cache.context(), cache.harness.path("next.kdb").c_str(), &first), 1);
    EXPECT_EQ(first, 13u);
    EXPECT_EQ(cache.harness.database()->file->last_page, 12u);
    fill_pages(cache, 13, 14);
    cache.shutdown_and_reopen();
    PGSP_open_continuation_files(cache.context(), 0);
    // Reads on both sides of the boundary: pages 3 to 12 from the primary file, 13 and 14 from the
    // new one.
    for (uint32_t page = 3; page <= 14; ++page)
        EXPECT_EQ(test_body(cache.harness.read_page(page).data())->self, page);
}

TEST(ContinuationFiles, ForcedWritesSwitchEveryFileOfTheChain) {
    CacheHarness cache;
    DatabaseRecord* database = cache.harness.database();
    // The rest relies on forced writes being on at the start; otherwise switching them off would
    // prove nothing.
    ASSERT_TRUE(database->flags & DBB_forced_writes);
    uint32_t first = 10;
    PGSP_append_file(cache.context(), cache.harness.path("next.kdb").c_str(), &first);
    ASSERT_NE(database->file->next, nullptr);
    EXPECT_TRUE(database->file->next->flags & FILE_FORCED_WRITE);  // follows the database

    PGSP_switch_forced_writes(cache.context(), 0);
    EXPECT_FALSE(database->flags & DBB_forced_writes);
    for (DatabaseFile* file = database->file; file; file = file->next)
        EXPECT_FALSE(file->flags & FILE_FORCED_WRITE) << file->name;
    // As the checks show, 0 switches forced writes off and 2 switches them on, for the database
    // and for the whole chain.
    PGSP_switch_forced_writes(cache.context(), 2);
    EXPECT_TRUE(database->flags & DBB_forced_writes);
    for (DatabaseFile* file = database->file; file; file = file->next)
        EXPECT_TRUE(file->flags & FILE_FORCED_WRITE) << file->name;

    cache.shutdown_and_reopen();
    // Read from page 0 after the reopen, so it shows that the setting was stored in the header and
    // not just kept in memory.
    EXPECT_TRUE(reinterpret_cast<HeaderPage*>(cache.harness.read_page(0).data())->flags & HDR_FORCE_WRITE);
}
