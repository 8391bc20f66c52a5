// sort_temp_space_test.cpp: the sort's temporary directories: built from the
// temporary areas, extended at the end, shared by threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/data/sort/sort_temp_space.h"
#include "tests/common/config/config_root_fixture.h"

using namespace Kolvane;

namespace {

struct Directory {
    std::string path;
    uint64_t limit;
    bool operator==(const Directory& other) const { return path == other.path && limit == other.limit; }
};

std::vector<Directory> directories() {
    std::vector<Directory> all;
    for (SortTempDirectory* d = SORTER_temp_directories(); d; d = d->next) {
        EXPECT_EQ(d->used, 0u);
        all.push_back({d->path, d->limit});
    }
    return all;
}

class SortTempDirectories : public testing::Test {
protected:
    void SetUp() override { SORTER_reset_temp_directories_for_tests(); }
    void TearDown() override { SORTER_reset_temp_directories_for_tests(); }
    Kolvane::test::ConfigRoot root_{"TempDirectories = /a/temp 1000;/b/tmp;/c/tmp -1\n"};
};

TEST_F(SortTempDirectories, BuiltFromTheTemporaryAreas) {
    const std::vector<Directory> expected = {
        {"/a/temp", 1000}, {"/b/tmp", SORT_TEMP_no_limit}, {"/c/tmp", SORT_TEMP_no_limit}};
    EXPECT_EQ(directories(), expected);
    SortTempDirectory* head = SORTER_temp_directories();
    root_.configure("TempDirectories = /other\n");
    EXPECT_EQ(SORTER_temp_directories(), head);  // built once
    EXPECT_EQ(directories(), expected);
}

TEST_F(SortTempDirectories, AddedDirectoriesGoAtTheEnd) {
    // Added before the list was ever read: the configured areas still come first.
    EXPECT_TRUE(SORTER_add_temp_directory(500, "/d/tmp"));
    SortTempDirectory* head = SORTER_temp_directories();
    EXPECT_TRUE(SORTER_add_temp_directory(-1, "/e/tmp"));
    EXPECT_TRUE(SORTER_add_temp_directory(0, "/f/tmp"));
    EXPECT_TRUE(SORTER_add_temp_directory(int64_t{5} << 32, "/g/tmp"));  // beyond 32 bits
    EXPECT_FALSE(SORTER_add_temp_directory(10, nullptr));
    const std::vector<Directory> expected = {
        {"/a/temp", 1000},        {"/b/tmp", SORT_TEMP_no_limit}, {"/c/tmp", SORT_TEMP_no_limit},
        {"/d/tmp", 500},          {"/e/tmp", SORT_TEMP_no_limit}, {"/f/tmp", 0},
        {"/g/tmp", uint64_t{5} << 32},
    };
    EXPECT_EQ(directories(), expected);
    EXPECT_EQ(SORTER_temp_directories(), head);  // entries stay where they are
}

TEST_F(SortTempDirectories, ThreadsAddWhileOthersWalk) {
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(SORTER_add_temp_directory(i, ("/t" + std::to_string(t) + "/" + std::to_string(i)).c_str()));
        });
    std::thread walker([] {
        for (int round = 0; round < 50; ++round) {
            size_t count = 0;
            for (SortTempDirectory* d = SORTER_temp_directories(); d; d = d->next)
                count += d->path.empty() ? 0 : 1;
            EXPECT_GE(count, 3u);
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    walker.join();
    EXPECT_EQ(directories().size(), 3u + kThreads * kEach);
}

}  // namespace
