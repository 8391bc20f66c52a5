// shadow_test.cpp: shadows kept page for page with the database, the switch
// to a shadow when the database file fails, dropped and failed shadows,
// conditional and manual shadows, and files held open across transfers.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "common/memory/scope_guard.h"
#include "engine/storage/shadows/shadow_files.h"
#include "engine/storage/shadows/shadow_set.h"
#include "engine/storage/shadows/shadow_switch.h"
#include "tests/engine/storage/shadows/shadow_fixture.h"

using namespace Kolvane;
using Kolvane::test::CacheHarness;
using Kolvane::test::chain_page;
using Kolvane::test::FailingFiles;
using Kolvane::test::file_pages;
using Kolvane::test::fill_pages;
using Kolvane::test::restamp_pages;
using Kolvane::test::test_body;

namespace {

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A database of 50 buffers on a failing-files layer, with pages 3 .. 200 in
// use (more than the cache holds, so that most are read back from disk).
struct ShadowDatabase {
    ShadowDatabase() {
        PGSP_switch_forced_writes(context(), 0);  // some hundreds of page writes follow
        fill_pages(cache, 3, kLastPage, 1);
    }

    static constexpr int32_t kLastPage = 200;
    FailingFiles files;
    CacheHarness cache;
    EngineContext* context() { return cache.context(); }
    DatabaseRecord* database() { return cache.harness.database(); }
    std::string path(const char* name) { return cache.harness.path(name); }
    void flush() { PCACHE_write_dirty(context(), kPcacheWriteAllNotOnDisk, 0); }
    QEL_STATUS error_of(const std::function<void()>& call) { return cache.harness.error_of(call); }
    // The cache forgets its image of the (clean) page: the next fetch reads
    // it from the file.
    void forget(int32_t number) {
        flush();
        if (PageBuffer* buffer = PCACHE_find_buffer(database()->page_cache, number)) {
            ASSERT_FALSE(buffer->flags & (BUF_DIRTY | BUF_NOT_ON_DISK));
            buffer->flags |= BUF_MUST_READ;
        }
    }
    // The page as the database reads it through the cache now.
    uint32_t stamp_of(int32_t number) {
        PageGuard page(context(), number);
        const uint8_t* bytes = page.fetch(kPcacheLevelRead, PT_DATA);
        EXPECT_EQ(test_body(const_cast<uint8_t*>(bytes))->self, static_cast<uint32_t>(number));
        return test_body(const_cast<uint8_t*>(bytes))->counter;
    }
};

// Every logical page of the shadow chain equals the database's, page 0 as
// its header copy.
void expect_copy_of_database(ShadowDatabase& db, const std::vector<std::string>& shadow_files,
                             const std::vector<uint32_t>& lasts) {
    db.flush();
    const std::string database_file = db.database()->file->name;
    Kolvane::test::ChainImage own_chain({database_file}, {}), shadow_chain(shadow_files, lasts);
    for (uint32_t number = 1; number <= static_cast<uint32_t>(ShadowDatabase::kLastPage); ++number) {
        std::vector<uint8_t> own = own_chain.page(number);
        std::vector<uint8_t> copy = shadow_chain.page(number);
        ASSERT_FALSE(copy.empty()) << "page " << number;
        EXPECT_EQ(own, copy) << "page " << number;
    }
    std::vector<uint8_t> own = chain_page({database_file}, {}, 0);
    std::vector<uint8_t> copy = chain_page(shadow_files, lasts, 0);
    auto* header = reinterpret_cast<HeaderPage*>(copy.data());
    EXPECT_TRUE(header->flags & HDR_ACTIVE_SHADOW);
    EXPECT_EQ(header->next_transaction, reinterpret_cast<HeaderPage*>(own.data())->next_transaction);
    const HeaderClump* root =
        PGSP_find_clump_in_image(copy.data(), 1024, kHeaderClumps, header->clump_end, HCLUMP_ROOT_FILE_NAME);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root->data()), root->length), database_file);
}

}  // namespace

TEST(Shadows, EveryPageWrittenReachesEachShadowAndTheCopyEqualsTheDatabase) {
    ShadowDatabase db;
    const std::string one = db.path("one.shd"), one_more = db.path("one_more.shd"), two = db.path("two.shd");
    ShadowBlock* first = SHADOW_create(db.context(), one.c_str(), 1, kShadowFileActive);
    ASSERT_NE(first, nullptr);
    // The first file of shadow 1 ends at page 30; the rest goes to a second.
    EXPECT_EQ(SHADOW_add_continuation(db.context(), one_more.c_str(), 31, 1), 1);
    SHADOW_create(db.context(), two.c_str(), 2, kShadowFileActive);
    SHADOW_copy_pages(db.context());
    for (ShadowBlock* shadow = db.database()->shadows; shadow; shadow = shadow->next)
        EXPECT_TRUE(shadow->flags & SHADOW_COMPLETE) << shadow->number;

    // Live changes after the copy go to both shadows as they are written.
    restamp_pages(db.cache, 10, 40, 2);
    db.flush();
    expect_copy_of_database(db, {one, one_more}, {30});
    expect_copy_of_database(db, {two}, {});

    // The first file's header copy names the second file and its own end.
    std::vector<uint8_t> header = chain_page({one}, {}, 0);
    auto* page = reinterpret_cast<HeaderPage*>(header.data());
    const HeaderClump* next =
        PGSP_find_clump_in_image(header.data(), 1024, kHeaderClumps, page->clump_end, HCLUMP_CONTINUATION_FILE);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(next->data()), next->length), one_more);
    EXPECT_EQ(file_pages(one), 31u);
}

TEST(Shadows, AThirdShadowFileRewritesTheSecondFilesHeader) {
    ShadowDatabase db;
    const std::string a = db.path("a.shd"), b = db.path("b.shd"), c = db.path("c.shd");
    SHADOW_create(db.context(), a.c_str(), 1, kShadowFileActive);
    EXPECT_EQ(SHADOW_add_continuation(db.context(), b.c_str(), 21, 1), 1);
    EXPECT_EQ(SHADOW_add_continuation(db.context(), c.c_str(), 41, 1), 2);
    SHADOW_copy_pages(db.context());
    expect_copy_of_database(db, {a, b, c}, {20, 40});

    std::vector<uint8_t> header = chain_page({b}, {}, 0);
    auto* page = reinterpret_cast<HeaderPage*>(header.data());
    EXPECT_EQ(page->page.page_type, PT_HEADER);
    EXPECT_EQ(page->sequence, 1);
    const HeaderClump* next =
        PGSP_find_clump_in_image(header.data(), 1024, kHeaderClumps, page->clump_end, HCLUMP_CONTINUATION_FILE);
    const HeaderClump* last =
        PGSP_find_clump_in_image(header.data(), 1024, kHeaderClumps, page->clump_end, HCLUMP_LAST_LOGICAL_PAGE);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(next->data()), next->length), c);
    uint32_t last_page = 0;
    std::memcpy(&last_page, last->data(), sizeof last_page);
    EXPECT_EQ(last_page, 40u);
    // No such usable shadow: nothing added.
    EXPECT_EQ(SHADOW_add_continuation(db.context(), db.path("d.shd").c_str(), 61, 7), 0);
    EXPECT_FALSE(exists(db.path("d.shd")));
}

TEST(Shadows, WhenTheDatabaseFileFailsTheDatabaseRunsOnTheShadow) {
    ShadowDatabase db;
    const std::string shadow_file = db.path("safe.shd");
    ShadowBlock* shadow = SHADOW_create(db.context(), shadow_file.c_str(), 1, kShadowFileActive);
    SHADOW_copy_pages(db.context());
    restamp_pages(db.cache, 20, 25, 7);
    db.flush();
    DatabaseFile* original = db.database()->file;

    db.files.fail(original->name);
    // Page 3's read fails on the database file and is served by the shadow.
    db.forget(3);
    EXPECT_EQ(db.stamp_of(3), 1u);
    EXPECT_EQ(db.database()->file, shadow->file);
    EXPECT_TRUE(shadow->flags & SHADOW_IN_USE);
    EXPECT_GT(db.files.failures(), 0);
    for (int32_t number = 20; number <= 25; ++number)
        EXPECT_EQ(db.stamp_of(number), 7u) << number;

    // Writes go on, to the shadow's file.
    restamp_pages(db.cache, 30, 31, 8);
    db.flush();
    EXPECT_EQ(test_body(chain_page({shadow_file}, {}, 30).data())->counter, 8u);
    EXPECT_EQ(SHADOW_find(db.database(), 1, true), nullptr);  // in use, not a shadow to write any more
}

TEST(Shadows, AFailedDatabaseFileWithoutACompleteShadowFailsTheRead) {
    ShadowDatabase db;
    SHADOW_create(db.context(), db.path("new.shd").c_str(), 1, kShadowFileActive);  // never copied
    db.forget(3);
    db.files.fail(db.database()->file->name);
    EXPECT_EQ(db.error_of([&] { db.stamp_of(3); }), qel_io_error);
    EXPECT_NE(db.database()->file, db.database()->shadows->file);
}

TEST(Shadows, AFailedAutomaticShadowIsDroppedAndLoggedAndTheOtherKept) {
    ShadowDatabase db;
    const std::string bad = db.path("bad.shd"), good = db.path("good.shd");
    SHADOW_create(db.context(), bad.c_str(), 1, kShadowFileActive);
    SHADOW_create(db.context(), good.c_str(), 2, kShadowFileActive);
    SHADOW_copy_pages(db.context());
    db.files.fail(bad);

    restamp_pages(db.cache, 5, 6, 3);
    EXPECT_EQ(db.error_of([&] { db.flush(); }), 0);  // the database write succeeds
    ASSERT_NE(db.database()->shadows, nullptr);
    EXPECT_EQ(db.database()->shadows->number, 2);   // shadow 1 was dropped at the end of the flush
    EXPECT_EQ(db.database()->shadows->next, nullptr);
    EXPECT_EQ(test_body(chain_page({good}, {}, 5).data())->counter, 3u);
    EXPECT_TRUE(exists(bad));  // dropped from the set, its file left alone

    // One entry names the dropped shadow and the database; none the kept one.
    const std::string log = db.cache.harness.server_log();
    const std::string line = "shadow " + bad + " deleted from database " + SHADOW_database_name(db.database()) +
                             " due to unavailability on write\n\n";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << log;
    EXPECT_EQ(log.find(good), std::string::npos) << log;
}

TEST(Shadows, AFailedManualShadowFailsTheDatabaseWrite) {
    ShadowDatabase db;
    const std::string manual = db.path("manual.shd");
    SHADOW_create(db.context(), manual.c_str(), 1, kShadowFileActive | kShadowFileManual);
    SHADOW_copy_pages(db.context());
    db.files.fail(manual);
    restamp_pages(db.cache, 5, 5, 4);
    EXPECT_EQ(db.error_of([&] { db.flush(); }), qel_io_error);
    EXPECT_TRUE(db.database()->flags & DBB_write_error);
    ASSERT_NE(db.database()->shadows, nullptr);  // kept: the failure is the database's
    EXPECT_FALSE(db.database()->shadows->flags & SHADOW_UNAVAILABLE);
}

TEST(Shadows, AConditionalShadowHoldsTheHeaderUntilNoOtherShadowIsLeft) {
    ShadowDatabase db;
    const std::string automatic = db.path("auto.shd"), conditional = db.path("cond.shd");
    SHADOW_create(db.context(), automatic.c_str(), 1, kShadowFileActive);
    ShadowBlock* spare = SHADOW_create(db.context(), conditional.c_str(), 2, kShadowFileActive | kShadowFileConditional);
    SHADOW_copy_pages(db.context());
    restamp_pages(db.cache, 5, 9, 5);
    db.flush();
    EXPECT_TRUE(spare->flags & SHADOW_CONDITIONAL);
    EXPECT_EQ(file_pages(conditional), 1u);  // page 0 only
    EXPECT_TRUE(reinterpret_cast<HeaderPage*>(chain_page({conditional}, {}, 0).data())->flags & HDR_ACTIVE_SHADOW);

    // The automatic shadow fails: the conditional one becomes real, takes a
    // full copy, and the request that met the failure is told to start over.
    const int32_t count = reinterpret_cast<HeaderPage*>(db.cache.harness.read_page(0).data())->shadow_count;
    db.files.fail(automatic);
    restamp_pages(db.cache, 5, 5, 6);
    EXPECT_EQ(db.error_of([&] { db.flush(); }), qel_deadlock);
    EXPECT_FALSE(spare->flags & SHADOW_CONDITIONAL);
    EXPECT_TRUE(spare->flags & SHADOW_COMPLETE);
    db.flush();
    EXPECT_EQ(db.database()->shadows, spare);  // the failed one is gone
    EXPECT_GT(reinterpret_cast<HeaderPage*>(db.cache.harness.read_page(0).data())->shadow_count, count);
    expect_copy_of_database(db, {conditional}, {});
}

TEST(Shadows, DroppingAShadowRemovesOnlyItsOwnFiles) {
    ShadowDatabase db;
    const std::string a = db.path("a.shd"), a2 = db.path("a2.shd"), b = db.path("b.shd");
    SHADOW_create(db.context(), a.c_str(), 1, kShadowFileActive);
    SHADOW_add_continuation(db.context(), a2.c_str(), 31, 1);
    SHADOW_create(db.context(), b.c_str(), 2, kShadowFileActive);
    SHADOW_copy_pages(db.context());

    EXPECT_EQ(SHADOW_remove_dropped(db.context(), 1), 2);
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(a2));
    EXPECT_TRUE(exists(b));
    EXPECT_TRUE(exists(db.database()->file->name));
    ASSERT_NE(db.database()->shadows, nullptr);
    EXPECT_EQ(db.database()->shadows->number, 2);
    EXPECT_EQ(SHADOW_remove_dropped(db.context(), 1), 0);  // nothing left of it

    // The shadow the database runs on is the database's own: never removed.
    db.files.fail(db.database()->file->name);
    db.forget(3);
    EXPECT_EQ(db.stamp_of(3), 1u);
    EXPECT_EQ(SHADOW_remove_dropped(db.context(), 2), 0);
    EXPECT_TRUE(exists(b));
}

TEST(Shadows, AShadowFileStaysOpenWhileATransferHoldsIt) {
    ShadowDatabase db;
    const std::string path = db.path("held.shd");
    ShadowBlock* shadow = SHADOW_create(db.context(), path.c_str(), 1, kShadowFileActive);
    {
        ShadowPin pin(shadow);
        SHADOW_delete(db.context(), shadow);
        EXPECT_EQ(db.database()->shadows, nullptr);
        // The transfer that pinned it still writes to its own file.
        std::vector<uint8_t> page(1024, 0);
        page[0] = PT_DATA;
        test_body(page.data())->self = 9;
        ASSERT_NE(pin->file->handle, kDbioNoHandle);
        DBIO_write_page(pin->file, db.database(), 9, page.data());
    }
    EXPECT_EQ(test_body(chain_page({path}, {}, 9).data())->self, 9u);
}

TEST(Shadows, OpeningShadowsAtAttach) {
    ShadowDatabase db;
    // A manual shadow whose file is missing fails the attach, unless quiet;
    // an automatic one is dropped and logged.
    const std::string missing = db.path("missing.shd");
    EXPECT_EQ(db.error_of([&] { SHADOW_open_at_attach(db.context(), missing.c_str(), 3, kShadowFileActive | kShadowFileManual, false); }),
              qel_shadow_missing);
    EXPECT_EQ(db.error_of([&] { SHADOW_open_at_attach(db.context(), missing.c_str(), 3, kShadowFileActive | kShadowFileManual, true); }),
              0);
    EXPECT_EQ(db.error_of([&] { SHADOW_open_at_attach(db.context(), missing.c_str(), 4, kShadowFileActive, false); }), 0);
    EXPECT_EQ(db.database()->shadows, nullptr);
    // The database's own file is no shadow.
    EXPECT_EQ(db.error_of([&] { SHADOW_open_at_attach(db.context(), db.database()->file->name, 5, kShadowFileActive, false); }),
              qel_shadow_accessed);

    // A shadow made here opens again as a complete shadow, its second file
    // from the header's clumps; a copy of another database does not.
    const std::string a = db.path("a.shd"), a2 = db.path("a2.shd");
    SHADOW_create(db.context(), a.c_str(), 1, kShadowFileActive);
    SHADOW_add_continuation(db.context(), a2.c_str(), 31, 1);
    SHADOW_copy_pages(db.context());
    SHADOW_remove_dropped(db.context(), 9);  // none such: nothing happens
    ShadowBlock* made = db.database()->shadows;
    made->flags |= SHADOW_DELETE;
    SHADOW_drop_unavailable(db.context());  // closes it, leaves the files
    ASSERT_EQ(db.database()->shadows, nullptr);
    ASSERT_TRUE(exists(a));

    SHADOW_open_at_attach(db.context(), a.c_str(), 1, kShadowFileActive, false);
    ShadowBlock* opened = db.database()->shadows;
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->flags & SHADOW_COMPLETE);
    ASSERT_NE(opened->file->next, nullptr);
    EXPECT_EQ(std::string(opened->file->next->name), a2);
    EXPECT_EQ(opened->file->last_page, 30u);

    std::vector<uint8_t> foreign = chain_page({a}, {}, 0);
    reinterpret_cast<HeaderPage*>(foreign.data())->creation_date.timestamp_date ^= 1;
    const std::string other = db.path("other.shd");
    {
        std::FILE* out = std::fopen(other.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(foreign.data(), 1, foreign.size(), out);
        std::fclose(out);
    }
    SHADOW_open_at_attach(db.context(), other.c_str(), 2, kShadowFileActive, false);
    EXPECT_EQ(SHADOW_find(db.database(), 2, false), nullptr);
    EXPECT_TRUE(exists(other));
}

TEST(Shadows, AShadowOutsideTheAccessRuleIsNotOpened) {
    ShadowDatabase db;
    const std::string a = db.path("a.shd");
    SHADOW_create(db.context(), a.c_str(), 1, kShadowFileActive);
    SHADOW_copy_pages(db.context());
    db.database()->shadows->flags |= SHADOW_DELETE;
    SHADOW_drop_unavailable(db.context());
    ASSERT_EQ(db.database()->shadows, nullptr);

    // Only a folder the shadow is not in is allowed from now on.
    const std::string conf = db.path("kolvane.conf");
    const std::string before = test::read_file(conf);
    test::write_file(conf, before + "DatabaseAccess = Restrict " + db.path("elsewhere") + "\n");
    CONF_reload_for_tests(conf.c_str());
    DatabaseDirectoryList::instance().drop_entries();
    auto restore = make_scope_guard([&] {
        test::write_file(conf, before);
        CONF_reload_for_tests(conf.c_str());
        DatabaseDirectoryList::instance().drop_entries();
    });
    EXPECT_EQ(db.error_of([&] {
        SHADOW_open_at_attach(db.context(), a.c_str(), 1, kShadowFileActive | kShadowFileManual, false);
    }),
              qel_shadow_missing);
    EXPECT_EQ(db.error_of([&] { SHADOW_open_at_attach(db.context(), a.c_str(), 1, kShadowFileActive, false); }), 0);
    EXPECT_EQ(db.database()->shadows, nullptr) << "not opened";
    EXPECT_TRUE(exists(a)) << "and not touched";
}

TEST(Shadows, AShadowDeletedDuringAWriteKeepsItsDescriptorUntilTheWriteIsDone) {
    ShadowDatabase db;
    const std::string path = db.path("busy.shd");
    ShadowBlock* shadow = SHADOW_create(db.context(), path.c_str(), 1, kShadowFileActive);
    SHADOW_copy_pages(db.context());
    db.flush();
    const int descriptor = shadow->file->handle;
    restamp_pages(db.cache, 8, 8, 77);  // the one dirty page

    // Another thread writes page 8; its write to the shadow stops half-way,
    // outside the scheduler.
    db.files.hold_next_write(path);
    Kolvane::test::EngineThread writer(db.cache.harness, [](EngineContext* context) {
        PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk, 0);
    });
    while (!db.files.arrived())
        Kolvane::test::leave_engine_for(1);

    // Meanwhile the shadow is deleted and another file opened: the shadow's
    // descriptor is still open, so the new file cannot be given it.
    SHADOW_delete(db.context(), shadow);
    EXPECT_EQ(db.database()->shadows, nullptr);
    plat::OsError error{};
    const std::string other = db.path("other.bin");
    const int fresh = plat::create_file(other.c_str(), false, {}, &error);
    ASSERT_GE(fresh, 0);
    EXPECT_NE(fresh, descriptor);
    db.files.let_go();
    writer.join();
    EXPECT_EQ(writer.error(), 0);

    // The page reached the shadow's own file, nothing reached the other.
    EXPECT_EQ(test_body(chain_page({path}, {}, 8).data())->counter, 77u);
    EXPECT_EQ(file_pages(other), 0u);
    plat::close_file(fresh, nullptr);
}
