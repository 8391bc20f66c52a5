// shadow_services_test.cpp: the shadows' RDB$FILES rows read into the
// in-memory shadow set at attach, erased, given new flags and promoted
// when a shadow has become the database.
#include "engine/requests/catalogue/shadow_services.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/storage/pages/page_header.h"
#include "engine/storage/shadows/shadow_files.h"
#include "engine/storage/shadows/shadow_set.h"
#include "engine/storage/shadows/shadow_switch.h"
#include "tests/engine/requests/executor/catalogue_fixture.h"

namespace {

using namespace Kolvane;
using namespace Kolvane::test;

// (file name, shadow number, sequence, flags)
using FileRow = std::tuple<std::string, int32_t, int32_t, int32_t>;

class ShadowServices : public CatalogueTest {
protected:
    ShadowServices() {
        DPG_create_relation_pages(context(), system("RDB$FILES"));
        META_install_shadow_services();
    }
    ~ShadowServices() override { META_uninstall_shadow_services(); }

    std::string path(const char* name) { return harness_.cache.harness.path(name); }

    // A row of a shadow already defined: its commit makes no file.
    void file_row(const std::string& name, int32_t number, int32_t sequence, int32_t flags) {
        const CommittedDefinition committed;
        store_row("RDB$FILES", {{"RDB$FILE_NAME", name},
                                {"RDB$SHADOW_NUMBER", number},
                                {"RDB$FILE_SEQUENCE", sequence},
                                {"RDB$FILE_FLAGS", flags}});
    }

    // Every RDB$FILES row of sequences 0 to 3, in sequence order.
    std::vector<FileRow> file_rows() {
        std::vector<FileRow> found;
        for (int32_t sequence = 0; sequence < 4; ++sequence) {
            InternalQuery query(context(), InternalRequest::shadow_first_files);
            query.set_number(0, sequence);
            while (query.next())
                found.emplace_back(query.text(0), query.number(1), sequence, query.number(2));
        }
        return found;
    }

    ShadowBlock* shadow(uint16_t number) { return SHADOW_find(db(), number, false); }

    int32_t shadow_count() {
        PageGuard header(context(), 0);
        const auto* page = reinterpret_cast<const HeaderPage*>(header.fetch(kPcacheLevelRead, PT_HEADER));
        const int32_t count = page->shadow_count;
        header.release();
        return count;
    }
};

TEST_F(ShadowServices, LoadOpensDefinedShadowsAndDropsUndefinedOnes) {
    const std::string started = path("started.shd");
    const std::string conditional = path("conditional.shd");
    SHADOW_create(context(), started.c_str(), 1, kShadowFileActive);
    SHADOW_copy_pages(context());
    SHADOW_create(context(), conditional.c_str(), 2, kShadowFileActive | kShadowFileConditional);
    // As after a detach: the shadows are gone from memory, their files stay.
    for (ShadowBlock* block = db()->shadows; block; block = block->next)
        block->flags |= SHADOW_DELETE;
    SHADOW_drop_unavailable(context());
    ASSERT_EQ(db()->shadows, nullptr);
    // Shadows this process knows without rows: one gone from the catalogue,
    // and a conditional one whose row is no longer conditional.
    SHADOW_create(context(), path("undefined.shd").c_str(), 3, kShadowFileActive);
    SHADOW_create(context(), path("kept.shd").c_str(), 5, kShadowFileActive | kShadowFileConditional);

    file_row(started, 1, 0, kShadowFileActive);
    // A continuation file is opened with its shadow, never as a shadow: its
    // file does not even exist.
    file_row(path("started.shd2"), 1, 1, kShadowFileActive);
    file_row(conditional, 2, 0, kShadowFileActive | kShadowFileConditional);
    file_row(path("inactive.shd"), 4, 0, kShadowFileActive | kShadowFileInactive);
    file_row(path("kept.shd"), 5, 0, 0);
    file_row(path("database.2"), 0, 1, 0);

    META_load_shadows(context(), 0);

    ASSERT_NE(shadow(1), nullptr);
    EXPECT_EQ(shadow(1)->flags & (SHADOW_COMPLETE | SHADOW_CONDITIONAL | SHADOW_DELETE), SHADOW_COMPLETE);
    ASSERT_NE(shadow(2), nullptr);
    EXPECT_TRUE(shadow(2)->flags & SHADOW_CONDITIONAL);
    EXPECT_EQ(shadow(3), nullptr);
    EXPECT_EQ(shadow(4), nullptr);
    ASSERT_NE(shadow(5), nullptr);
    EXPECT_FALSE(shadow(5)->flags & (SHADOW_CONDITIONAL | SHADOW_FOUND));
    // Nothing failed, so no row was erased.
    EXPECT_EQ(file_rows().size(), 6u);
    // The requests were compiled for their one use and kept nowhere.
    for (InternalRequest number : {InternalRequest::shadow_first_files, InternalRequest::shadow_rows})
        EXPECT_EQ(db()->internal_requests[static_cast<uint16_t>(number)], nullptr);
}

TEST_F(ShadowServices, LoadErasesTheRowsOfAShadowThatCannotBeOpened) {
    file_row(path("missing.shd"), 1, 0, kShadowFileActive);
    file_row(path("missing.shd2"), 1, 1, kShadowFileActive);
    file_row(path("other.shd"), 2, 0, kShadowFileInactive);
    META_load_shadows(context(), 0);
    EXPECT_EQ(db()->shadows, nullptr);
    EXPECT_EQ(file_rows(), (std::vector<FileRow>{{path("other.shd"), 2, 0, kShadowFileInactive}}));
}

TEST_F(ShadowServices, LoadFailsTheAttachForAMissingManualShadowUnlessQuiet) {
    file_row(path("manual.shd"), 1, 0, kShadowFileActive | kShadowFileManual);
    EXPECT_EQ(error_of([&] { META_load_shadows(context(), 0); }), qel_shadow_missing);
    EXPECT_EQ(error_of([&] { META_load_shadows(context(), 1); }), 0);
    // A manual shadow's rows stay: the attach, not the shadow, gives way.
    EXPECT_EQ(file_rows().size(), 1u);
}

TEST_F(ShadowServices, EraseRowsFlagsTheShadowAndCountsTheSetUp) {
    const std::string first = path("first.shd");
    SHADOW_create(context(), first.c_str(), 1, kShadowFileActive);
    SHADOW_hold_lock(context());
    file_row(first, 1, 0, kShadowFileActive);
    file_row(path("first.shd2"), 1, 1, kShadowFileActive);
    file_row(path("second.shd"), 2, 0, kShadowFileActive);
    const int32_t count = shadow_count();

    META_erase_shadow_rows(context(), 1);
    EXPECT_EQ(file_rows(), (std::vector<FileRow>{{path("second.shd"), 2, 0, kShadowFileActive}}));
    ASSERT_NE(shadow(1), nullptr);
    EXPECT_TRUE(shadow(1)->flags & SHADOW_DELETE);
    EXPECT_EQ(shadow_count(), count + 1);

    // While a change of the set is under way its maker counts it.
    ASSERT_TRUE(SHADOW_claim_update(context(), kShadowSwitchMark));
    META_erase_shadow_rows(context(), 2);
    EXPECT_TRUE(file_rows().empty());
    EXPECT_EQ(shadow_count(), count + 1);
}

TEST_F(ShadowServices, StoreFileFlagsChangesEveryRowOfTheShadowOnly) {
    file_row(path("a.shd"), 1, 0, kShadowFileActive | kShadowFileConditional);
    file_row(path("b.shd"), 2, 0, kShadowFileActive | kShadowFileManual | kShadowFileConditional);
    file_row(path("b.shd2"), 2, 1, kShadowFileActive | kShadowFileManual | kShadowFileConditional);
    META_store_shadow_file_flags(context(), 2, kShadowFileActive | kShadowFileManual);
    EXPECT_EQ(file_rows(),
              (std::vector<FileRow>{{path("a.shd"), 1, 0, kShadowFileActive | kShadowFileConditional},
                                    {path("b.shd"), 2, 0, kShadowFileActive | kShadowFileManual},
                                    {path("b.shd2"), 2, 1, kShadowFileActive | kShadowFileManual}}));
}

TEST_F(ShadowServices, PromotionMakesTheSwitchedToShadowsRowsTheDatabases) {
    // The database now runs on what was shadow 1's first file.
    const std::string now_database = db()->file->name;
    file_row(path("old.2"), 0, 1, 0);
    file_row(path("old.3"), 0, 2, 0);
    file_row(path("other.shd"), 2, 0, kShadowFileActive);
    file_row(now_database, 1, 0, kShadowFileActive);
    file_row(path("promoted.2"), 1, 1, kShadowFileActive);
    file_row(path("promoted.3"), 1, 2, kShadowFileActive);

    META_promote_shadow_files(context());
    EXPECT_EQ(file_rows(), (std::vector<FileRow>{{path("other.shd"), 2, 0, kShadowFileActive},
                                                 {path("promoted.2"), 0, 1, kShadowFileActive},
                                                 {path("promoted.3"), 0, 2, kShadowFileActive}}));
}

TEST_F(ShadowServices, PromotionWithoutAMatchingRowOnlyDropsTheOldFiles) {
    file_row(path("old.2"), 0, 1, 0);
    file_row(path("other.shd"), 2, 0, kShadowFileActive);
    META_promote_shadow_files(context());
    EXPECT_EQ(file_rows(), (std::vector<FileRow>{{path("other.shd"), 2, 0, kShadowFileActive}}));
}

}  // namespace
