// path_utils_test.cpp: splitting, joining and the relative test over tables
// of paths; the directory scan over a real directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/memory_pool.h"
#include "common/path_utils.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

TEST(PathUtils, SplitDirAndName) {
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
    };
    const Case cases[] = {
        {"/a/b/c.kvb", "/a/b", "c.kvb"},
        {"a/b", "a", "b"},
        {"\\a\\b", "/a", "b"},       // "\" read as "/"
        {"a\\b/c", "a/b", "c"},      // the last separator of either kind
        {"/x", "/", "x"},            // stays absolute
        {"dir/", "dir", ""},
        {"name", "", "name"},
        {"x:name", "", "x:name"},   // no drive letters
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string directory = "junk", name = "junk";
        FNAME_split_dir_and_name(&directory, &name, c.path);
        EXPECT_EQ(directory, c.directory);
        EXPECT_EQ(name, c.name);
    }
}

TEST(PathUtils, JoinPath) {
    struct Case {
        const char* directory;
        const char* name;
        const char* joined;
    };
    const Case cases[] = {
        {"a", "b", "a/b"},      {"a/", "b", "a/b"},    {"a", "/b", "a/b"},   {"a/", "/b", "a/b"},
        {"a\\", "\\b", "a/b"},  {"/", "x", "/x"},      {"", "b", "b"},       {"a/", "", "a/"},
        {"", "", ""},           {"/d//", "//f", "/d/f"}, {"a\\b", "c\\d", "a/b/c/d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " + " + c.name);
        std::string out = "junk";
        FNAME_join_path(&out, c.directory, c.name);
        EXPECT_EQ(out, c.joined);
        EXPECT_EQ(FNAME_join_path(c.directory, c.name), c.joined);
    }
}

TEST(PathUtils, IsRelativePath) {
    struct Case {
        const char* path;
        bool relative;
    };
    const Case cases[] = {
        {"", true},     {"x", true},     {"x/y", true},  {"x\\y", true}, {"C:x", true},
        {"C:/x", true},  // "C:" is a node name here, not a drive
        {"/x", false},  {"\\x", false},  {"/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FNAME_is_relative_path(c.path), c.relative);
    }
}

class PathUtilsScan : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/ko_scan_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        pool_ = MEM_create_pool(0, nullptr, nullptr);
    }
    void TearDown() override {
        MEM_delete_pool(pool_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::vector<std::string> scan(const std::string& directory) {
        std::vector<std::string> names;
        DirScanHandle scan = FNAME_open_dir_scan(pool_, directory);
        EXPECT_EQ(scan->current(), "");
        while (scan->has_more()) {
            scan->next();
            names.push_back(scan->current());
        }
        scan->next();  // past the end: nothing changes
        if (!names.empty()) {
            EXPECT_EQ(scan->current(), names.back());
        }
        return names;
    }

    fs::path dir_;
    BlockPool* pool_ = nullptr;
};

TEST_F(PathUtilsScan, ListsEveryEntrySortedWithFullNames) {
    for (const char* file : {"b.kvb", "a.txt", "c"})
        std::ofstream(dir_ / file) << "x";
    fs::create_directory(dir_ / "sub");
    const std::string d = dir_.string();
    const std::vector<std::string> expected = {d + "/a.txt", d + "/b.kvb", d + "/c", d + "/sub"};
    EXPECT_EQ(scan(d), expected);
    EXPECT_EQ(scan(d + "/"), expected);  // one separator, whether given or not
}

TEST_F(PathUtilsScan, EmptyMissingOrUnlistableDirectoryHasNoEntries) {
    EXPECT_TRUE(scan(dir_.string()).empty());
    EXPECT_TRUE(scan((dir_ / "missing").string()).empty());
    std::ofstream(dir_ / "file") << "x";
    EXPECT_TRUE(scan((dir_ / "file").string()).empty());
}

TEST_F(PathUtilsScan, ScanComesFromThePoolAndGoesBackToIt) {
    const int64_t before = pool_->bytes_in_use();
    {
        DirScanHandle scan = FNAME_open_dir_scan(pool_, dir_.string());
        EXPECT_GT(pool_->bytes_in_use(), before);
    }
    EXPECT_EQ(pool_->bytes_in_use(), before);
}

}  // namespace
