// shadow_set_test.cpp: the shadow lock and the update claim, with and
// without a lock manager; the shadow set loaded at attach and reloaded after
// another process changed it, through a catalogue of the test's own.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/shared/base/engine_lock.h"
#include "engine/storage/shadows/shadow_files.h"
#include "engine/storage/shadows/shadow_set.h"
#include "engine/storage/shadows/shadow_switch.h"
#include "tests/common/ipc/lock_manager_fixture.h"
#include "tests/engine/storage/shadows/shadow_fixture.h"

using namespace Kolvane;
using Kolvane::test::CacheHarness;
using Kolvane::test::chain_page;
using Kolvane::test::FailingFiles;
using Kolvane::test::fill_pages;
using Kolvane::test::restamp_pages;
using Kolvane::test::test_body;

namespace {

int32_t header_count(CacheHarness& cache) {
    PageGuard header(cache.context(), 0);
    const auto* page = reinterpret_cast<const HeaderPage*>(header.fetch(kPcacheLevelRead, PT_HEADER));
    return page->shadow_count;
}

int32_t lock_key(const EngineLock* lock) {
    int32_t key = 0;
    std::memcpy(&key, lock->key(), sizeof key);
    return key;
}

// A database with or without a lock table and registered lock owners.
struct LockedDatabase {
    explicit LockedDatabase(bool lock_manager) {
        if (lock_manager) {
            root.emplace();
            LCK_init(cache.context(), kLckOwnerDatabase);
            LCK_init(cache.context(), kLckOwnerAttachment);
        }
    }
    ~LockedDatabase() {
        DatabaseRecord* database = cache.harness.database();
        if (!root)
            return;
        if (database->shadow_lock && database->shadow_lock->request_id)
            LCK_drop(cache.context(), database->shadow_lock);
        LCK_fini(cache.context(), kLckOwnerAttachment);
        LCK_fini(cache.context(), kLckOwnerDatabase);
    }
    std::optional<Kolvane::test::LockRoot> root;
    FailingFiles files;
    CacheHarness cache;
};

}  // namespace

class ShadowLock : public testing::TestWithParam<bool> {};

TEST_P(ShadowLock, TheCountRekeysTheLockAndOneUpdateIsClaimedAtATime) {
    LockedDatabase db(GetParam());
    EngineContext* context = db.cache.context();
    DatabaseRecord* database = db.cache.harness.database();
    EXPECT_FALSE(SHADOW_claim_update(context, 0));  // not held: nothing can be claimed

    SHADOW_hold_lock(context);
    ASSERT_NE(database->shadow_lock, nullptr);
    EXPECT_EQ(database->shadow_lock->physical, LOCK_MODE_SHARED_READ);
    EXPECT_EQ(lock_key(database->shadow_lock), header_count(db.cache));
    EXPECT_TRUE(SHADOW_claim_update(context, 0));
    EXPECT_TRUE(SHADOW_claim_update(context, kShadowSwitchMark));
    EXPECT_FALSE(SHADOW_claim_update(context, 0));  // an update is under way
    EXPECT_FALSE(SHADOW_claim_update(context, kShadowSwitchMark));

    const int32_t before = header_count(db.cache);
    SHADOW_bump_count(context);
    EXPECT_EQ(header_count(db.cache), before + 1);
    EXPECT_EQ(lock_key(database->shadow_lock), before + 1);
    EXPECT_EQ(database->shadow_lock->physical, LOCK_MODE_SHARED_READ);
    EXPECT_TRUE(SHADOW_claim_update(context, 0));  // the new lock carries no mark
    // Written at once: the header on disk has the new count.
    EXPECT_EQ(reinterpret_cast<HeaderPage*>(db.cache.harness.read_page(0).data())->shadow_count, before + 1);

    // A header whose count is not the lock's key is an inconsistency.
    db.cache.change(0, [](uint8_t* page) { reinterpret_cast<HeaderPage*>(page)->shadow_count += 5; });
    EXPECT_EQ(db.cache.harness.error_of([&] { SHADOW_bump_count(context); }), qel_bug_check);
}

TEST_P(ShadowLock, TheSwitchToAShadowClaimsTheUpdateAndCountsTheSetUp) {
    LockedDatabase db(GetParam());
    EngineContext* context = db.cache.context();
    DatabaseRecord* database = db.cache.harness.database();
    PGSP_switch_forced_writes(context, 0);
    fill_pages(db.cache, 3, 12, 4);
    ShadowBlock* shadow = SHADOW_create(context, db.cache.harness.path("s.shd").c_str(), 1, kShadowFileActive);
    SHADOW_copy_pages(context);
    const int32_t before = header_count(db.cache);

    db.files.fail(database->file->name);
    restamp_pages(db.cache, 7, 7, 5);
    PCACHE_write_dirty(context, kPcacheWriteAllNotOnDisk, 0);
    EXPECT_EQ(database->file, shadow->file);
    EXPECT_TRUE(database->state & DBB_state_shadow_refresh);
    // The next fetch takes the lock again under the new count, unmarked.
    EXPECT_EQ(header_count(db.cache), before + 1);
    EXPECT_EQ(database->shadow_lock->physical, LOCK_MODE_SHARED_READ);
    EXPECT_EQ(lock_key(database->shadow_lock), before + 1);
    EXPECT_TRUE(SHADOW_claim_update(context, 0));
    EXPECT_EQ(test_body(chain_page({shadow->file->name}, {}, 7).data())->counter, 5u);
}

INSTANTIATE_TEST_SUITE_P(LockManager, ShadowLock, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithLockManager") : std::string("InMemory");
                         });

// ---- the catalogue ----

namespace {

// RDB$FILES rows of the test's shadows: the first file of each.
std::vector<ShadowFileRow> rows;

// What the metadata services do over those rows.
void load_shadows(EngineContext* context, uint16_t start_flags) { SHADOW_load_defined(context, rows, start_flags); }

void erase_rows(EngineContext* context, uint16_t number) {
    std::erase_if(rows, [&](const ShadowFileRow& row) { return row.number == number; });
    for (ShadowBlock* shadow = context->database->shadows; shadow; shadow = shadow->next) {
        if (shadow->number == number)
            shadow->flags |= SHADOW_DELETE;
    }
}

void store_flags(EngineContext*, uint16_t number, uint16_t flags) {
    for (ShadowFileRow& row : rows) {
        if (row.number == number)
            row.flags = flags;
    }
}

// Installed for a test's life.
struct TestCatalogue {
    TestCatalogue() {
        rows.clear();
        ShadowCatalogue catalogue;
        catalogue.load_shadows = &load_shadows;
        catalogue.erase_shadow_rows = &erase_rows;
        catalogue.store_shadow_file_flags = &store_flags;
        SHADOW_install_catalogue(&catalogue);
    }
    ~TestCatalogue() {
        SHADOW_install_catalogue(nullptr);
        rows.clear();
    }
};

// A database of pages 3 .. 20 with the test catalogue.
struct CatalogueDatabase {
    CatalogueDatabase() {
        PGSP_switch_forced_writes(context(), 0);
        fill_pages(cache, 3, 20, 1);
    }
    TestCatalogue catalogue;
    FailingFiles files;
    CacheHarness cache;
    EngineContext* context() { return cache.context(); }
    DatabaseRecord* database() { return cache.harness.database(); }
};

}  // namespace

TEST(ShadowCatalogue, AttachOpensTheDefinedShadowsAndCopiesTheListedPages) {
    CatalogueDatabase db;
    const std::string kept = db.cache.harness.path("kept.shd");
    ShadowBlock* made = SHADOW_create(db.context(), kept.c_str(), 1, kShadowFileActive);
    SHADOW_copy_pages(db.context());
    rows.push_back({kept, 1, kShadowFileActive});
    // As after a detach: the set is gone from memory, the rows stay.
    made->flags |= SHADOW_DELETE;
    SHADOW_drop_unavailable(db.context());
    ASSERT_EQ(db.database()->shadows, nullptr);

    // A change the shadow missed while it was not open.
    restamp_pages(db.cache, 4, 4, 9);
    const std::vector<int32_t> missed{4};
    SHADOW_attach(db.context(), false, 0, &missed);
    ShadowBlock* opened = db.database()->shadows;
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->number, 1);
    EXPECT_TRUE(opened->flags & SHADOW_COMPLETE);
    EXPECT_EQ(test_body(chain_page({kept}, {}, 4).data())->counter, 9u);

    // Another process drops the shadow: at the next fetch the set is read
    // again and the shadow is gone (its file stays for the dropper).
    rows.clear();
    db.database()->state |= DBB_state_shadow_refresh;
    PageGuard page(db.context(), 3);
    page.fetch(kPcacheLevelRead, PT_DATA);
    page.release();
    EXPECT_FALSE(db.database()->state & DBB_state_shadow_refresh);
    EXPECT_EQ(db.database()->shadows, nullptr);
    EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST(ShadowCatalogue, FailuresAndActivationsReachTheRows) {
    CatalogueDatabase db;
    const std::string automatic = db.cache.harness.path("auto.shd");
    const std::string spare = db.cache.harness.path("spare.shd");
    SHADOW_create(db.context(), automatic.c_str(), 1, kShadowFileActive);
    SHADOW_create(db.context(), spare.c_str(), 2, kShadowFileActive | kShadowFileManual | kShadowFileConditional);
    SHADOW_copy_pages(db.context());
    rows = {{automatic, 1, kShadowFileActive},
            {spare, 2, kShadowFileActive | kShadowFileManual | kShadowFileConditional}};

    db.files.fail(automatic);
    restamp_pages(db.cache, 5, 5, 2);
    EXPECT_EQ(db.cache.harness.error_of([&] { PCACHE_write_dirty(db.context(), kPcacheWriteAllNotOnDisk, 0); }),
              qel_deadlock);
    PCACHE_write_dirty(db.context(), kPcacheWriteAllNotOnDisk, 0);
    // The failed shadow's rows are erased; the conditional one is now an
    // active manual shadow.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].number, 2);
    EXPECT_EQ(rows[0].flags, kShadowFileActive | kShadowFileManual);
    ASSERT_NE(db.database()->shadows, nullptr);
    EXPECT_EQ(db.database()->shadows->number, 2);
    EXPECT_EQ(db.database()->shadows->next, nullptr);
}
