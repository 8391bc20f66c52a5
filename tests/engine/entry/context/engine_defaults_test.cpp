// engine_defaults_test.cpp: the default number of cache buffers, and the
// engine's hooks carrying the legacy file's settings into the engine and the
// sort.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/config/host_process.h"
#include "common/config/legacy_config.h"
#include "engine/entry/context/engine_defaults.h"
#include "engine/data/sort/sort_temp_space.h"
#include "tests/common/config/config_root_fixture.h"

using namespace Kolvane;

namespace {

// These tests follow settings from the legacy file, the configuration and the environment to where
// the engine and the sort keep them. ENG_install_common_hooks forms the link: once it has run,
// settings that arrive through the legacy reader or HOST_apply_process_setting show up in
// ENG_default_buffers and the sort's directory list. That state outlives a single test, so it is
// reset before and after each one. The configuration root supplies /conf/tmp, which comes first in
// the expected directory lists.
class EngineDefaults : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        // Some tests leave the hooks installed, and the cache page test expects to start without
        // them, so they are removed here.
        CONF_set_legacy_hooks(nullptr, nullptr);
        reset();
    }
    static void reset() {
        ENG_reset_default_buffers_for_tests();
        CONF_reset_legacy_for_tests();
        SORTER_reset_temp_directories_for_tests();
    }
    // Flattens the linked list in its own order, so tests can compare order and limits at once. A
    // limited directory reads "/legacy/a 100000", an unlimited one is just its path.
    std::vector<std::string> sort_directories() {
        std::vector<std::string> all;
        for (SortTempDirectory* d = SORTER_temp_directories(); d; d = d->next)
            all.push_back(d->path + (d->limit == SORT_TEMP_no_limit ? "" : " " + std::to_string(d->limit)));
        return all;
    }

    Kolvane::test::ConfigRoot root_{"TempDirectories = /conf/tmp\n"};
};

TEST_F(EngineDefaults, DefaultBuffersAreClamped) {
    EXPECT_EQ(ENG_default_buffers(), 0u);  // none set yet
    struct Case {
        uint32_t pages;
        uint32_t clamped;
    };
    // The range is 50 to 65535, and the clamped number is also written back through the pointer.
    // 0xFFFFFFFF ends at the top, which shows the value is taken as unsigned: as a signed -1 it
    // would end at 50.
    for (const Case& c : {Case{0, 50}, Case{49, 50}, Case{50, 50}, Case{1000, 1000}, Case{65535, 65535},
                          Case{65536, 65535}, Case{0xFFFFFFFFu, 65535}}) {
        SCOPED_TRACE(c.pages);
        uint32_t pages = c.pages;
        ENG_set_default_buffers(&pages);
        EXPECT_EQ(pages, c.clamped);
        EXPECT_EQ(ENG_default_buffers(), c.clamped);
    }
}

TEST_F(EngineDefaults, LegacySettingReachesTheEngineThroughTheHooks) {
    int32_t value = 10;
    HOST_apply_process_setting(LEGACY_database_cache_pages, &value, nullptr);
    EXPECT_EQ(value, 50);
    EXPECT_EQ(ENG_default_buffers(), 0u);  // no hook yet: clamped, kept nowhere

    ENG_install_common_hooks();
    value = 70000;
    HOST_apply_process_setting(LEGACY_database_cache_pages, &value, nullptr);
    EXPECT_EQ(value, 65535);
    EXPECT_EQ(ENG_default_buffers(), 65535u);

    CONF_read_legacy_file("qvconfig", nullptr);
    const int32_t pages = 4000;
    // The entry with a null name ends the list. The write alone must carry 4000 to the engine,
    // replacing the 65535 from before, as no read follows it.
    const LegacyWriteItem items[] = {{"DATABASE_CACHE_PAGES", 0, &pages}, {nullptr, 0, nullptr}};
    ASSERT_EQ(CONF_write_legacy_file("qvconfig", items), 0);
    EXPECT_EQ(ENG_default_buffers(), 4000u);
}

TEST_F(EngineDefaults, LegacyTempDirectoriesJoinTheSortList) {
    ENG_install_common_hooks();
    // The limit of -1 stands for no limit, so /legacy/b is expected without a number.
    root_.write("qvconfig", "TMP_DIRECTORY 100000 \"/legacy/a\"\nTMP_DIRECTORY -1 \"/legacy/b\"\n");
    CONF_read_legacy_file("qvconfig", nullptr);
    const std::vector<std::string> expected = {"/conf/tmp", "/legacy/a 100000", "/legacy/b"};
    EXPECT_EQ(sort_directories(), expected);
}

TEST_F(EngineDefaults, WithoutLegacyFileTmpJoinsTheSortListWithoutLimit) {
    const char* saved[3];
    const char* names[] = {"QUORVALEX_TMP", "TMP", "TEMP"};
    // The text is copied because the pointer from getenv may not stay valid once the environment
    // is changed. After that, saved only tells whether the variable was set.
    std::string copies[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = std::getenv(names[i]);
        if (saved[i])
            copies[i] = saved[i];
        ::unsetenv(names[i]);
    }
    ::setenv("TMP", "/env/tmp", 1);
    ENG_install_common_hooks();
    CONF_read_legacy_file("qvconfig", nullptr);
    const std::vector<std::string> expected = {"/conf/tmp", "/env/tmp"};
    EXPECT_EQ(sort_directories(), expected);
    // A variable that was unset before is unset again, not left empty. The check above is an
    // EXPECT, so this runs even when it fails.
    for (int i = 0; i < 3; ++i) {
        if (saved[i])
            ::setenv(names[i], copies[i].c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

}  // namespace
