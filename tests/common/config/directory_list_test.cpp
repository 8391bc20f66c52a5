// directory_list_test.cpp: the access lists (None, Full, Restrict) against a
// table of paths in a real directory tree with symbolic links, the unknown
// texts, locating a file, and the temporary areas with their sizes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/config/directory_list.h"
#include "tests/common/config/config_root_fixture.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

// A list over a fixed text.
class TextList final : public DirectoryList {
public:
    explicit TextList(std::string text, bool plain = false) : DirectoryList(plain), text_(std::move(text)) {}
    const char* configured_text() const override { return text_.c_str(); }
    void set_text(std::string text) { text_ = std::move(text); }

private:
    std::string text_;
};

class DirectoryListTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"db", "db/sub", "dbx", "data", "UDF", "other"})
            fs::create_directories(root_ / dir);
        std::ofstream(root_ / "db/x.kvb") << "x";
        // Links inside the listed directory: one leading out of it, one
        // dangling, one into the other listed directory; and one outside
        // leading into the listed directory.
        fs::create_directory_symlink("/etc", root_ / "db/etc_link");
        fs::create_symlink(root_ / "nowhere/file", root_ / "db/dangling");
        fs::create_directory_symlink(root_ / "data", root_ / "db/data_link");
        fs::create_directory_symlink(root_ / "db", root_ / "other/db_link");
    }

    Kolvane::test::ConfigRoot root_;
};

struct PathCase {
    std::string path;
    bool allowed;
};

void expect_paths(DirectoryList& list, const std::vector<PathCase>& cases) {
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(list.allows_path(c.path), c.allowed);
    }
}

TEST_F(DirectoryListTest, RestrictAllowsOnlyPathsInsideTheListedDirectories) {
    const std::string r = root_.path();
    for (const std::string& text : {"Restrict " + r + "db;" + r + "data", std::string("Restrict \t db;data"),
                                    "Restrict " + r + "db/;" + r + "data"}) {
        SCOPED_TRACE(text);
        TextList list(text);
        EXPECT_EQ(list.mode(), DirectoryList::mode_restrict);
        expect_paths(list, {
            {r + "db", true},                    // the listed directory itself
            {r + "db/", true},
            {r + "db/x.kvb", true},              // a file inside
            {r + "db/new.kvb", true},            // one that does not exist yet
            {r + "db/sub/deeper/y.kvb", true},   // below directories that do not exist
            {r + "db/./x.kvb", true},
            {r + "db\\x.kvb", true},             // "\" read as "/"
            {r + "db/x..y.kvb", true},           // ".." only counts as a component
            {r + "data/t.kvb", true},
            {r + "dbx/z.kvb", false},            // a longer name is another directory
            {r + "dbx", false},
            {r + "db/../y.kvb", false},          // ".." refused outright
            {r + "db/sub/../../dbx/z.kvb", false},
            {r + "DB/x.kvb", false},             // case matters
            {r + "Db", false},
            {r + "db/etc_link/passwd", false},   // a link leading out
            {r + "db/etc_link", false},
            {r + "db/dangling", false},          // a link to nothing
            {r + "db/dangling/x", false},
            {r + "db/data_link/t.kvb", true},    // a link into another listed directory
            {r + "other/db_link/x.kvb", true},   // a link from outside into the list
            {r + "other/x.kvb", false},
            {"db/x.kvb", true},                  // relative: under the root
            {"db", true},
            {"other/x.kvb", false},
            {"x.kvb", false},
            {"", false},                         // the root itself is not listed
            {"/", false},
            {"/etc/passwd", false},
        });
    }
}

TEST_F(DirectoryListTest, NoneRefusesAndFullAllowsEverything) {
    const std::string r = root_.path();
    TextList none("None");
    TextList full("Full");
    EXPECT_EQ(none.mode(), DirectoryList::mode_none);
    EXPECT_EQ(full.mode(), DirectoryList::mode_full);
    for (const std::string& path : {r + "db/x.kvb", std::string("x.kvb"), std::string("/etc/passwd"),
                                    r + "db/../y.kvb"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(none.allows_path(path));
        EXPECT_TRUE(full.allows_path(path));
    }
    EXPECT_TRUE(none.directories().empty());
    EXPECT_TRUE(full.directories().empty());
}

TEST_F(DirectoryListTest, UnknownTextsAreLoggedAndMeanNone) {
    for (const char* text : {"Restrict", "Restrict   ", "Restrict\t", "RestrictX /a", "restrict /a", "none",
                             "FULL", " Full", "Full ", ""}) {
        SCOPED_TRACE(text);
        TextList list(text);
        EXPECT_EQ(list.mode(), DirectoryList::mode_none);
        EXPECT_FALSE(list.allows_path(root_ / "db/x.kvb"));
        EXPECT_NE(root_.log().find("DirectoryList: unknown parameter '" + std::string(text) +
                                   "', defaulting to None"),
                  std::string::npos);
    }
}

TEST_F(DirectoryListTest, ConfiguredListsAndTheirDefaults) {
    {
        UdfDirectoryList udf;  // "Restrict UDF": the folder UDF under the root
        ExternalFileDirectoryList external;
        DatabaseDirectoryList database;
        EXPECT_TRUE(udf.allows_path(root_ / "UDF/lib.so"));
        EXPECT_TRUE(udf.allows_path("UDF/lib.so"));
        EXPECT_FALSE(udf.allows_path(root_ / "lib.so"));
        EXPECT_FALSE(udf.allows_path(root_ / "udf/lib.so"));
        EXPECT_FALSE(external.allows_path(root_ / "db/t.dat"));
        EXPECT_TRUE(database.allows_path("/anywhere/x.kvb"));
    }
    root_.configure("UdfAccess = Restrict lib\nExternalFileAccess = Restrict data\nDatabaseAccess = None\n");
    UdfDirectoryList udf;
    ExternalFileDirectoryList external;
    DatabaseDirectoryList database;
    EXPECT_FALSE(udf.allows_path(root_ / "UDF/lib.so"));
    EXPECT_TRUE(udf.allows_path(root_ / "lib/lib.so"));
    EXPECT_TRUE(external.allows_path(root_ / "data/t.dat"));
    EXPECT_FALSE(database.allows_path(root_ / "db/x.kvb"));
}

TEST_F(DirectoryListTest, EntriesAreKeptUntilDropped) {
    TextList list("Restrict db");
    EXPECT_TRUE(list.allows_path("db/x.kvb"));
    list.set_text("Restrict data");
    EXPECT_TRUE(list.allows_path("db/x.kvb"));  // read once and kept
    list.drop_entries();
    EXPECT_FALSE(list.allows_path("db/x.kvb"));
    EXPECT_TRUE(list.allows_path("data/x.kvb"));
}

TEST_F(DirectoryListTest, ListedDirectoriesAsPathComponents) {
    TextList list("Restrict /abs/dir/;rel;;\\back\\slash");
    const std::vector<PathComponents> dirs = list.directories();
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_TRUE(dirs[0].same_as("/abs/dir"));
    EXPECT_EQ(dirs[0].count(), 3);  // "abs", "dir" and the empty last one
    EXPECT_EQ(dirs[0].at(2), "");
    EXPECT_TRUE(dirs[1].same_as(root_ / "rel"));
    EXPECT_TRUE(dirs[2].same_as(root_.path().substr(0, root_.path().size() - 1)));  // empty: the root
    EXPECT_TRUE(dirs[3].same_as("/back/slash"));
    EXPECT_FALSE(dirs[3].same_as("/BACK/slash"));
    EXPECT_TRUE(PathComponents("/").same_as("/"));
    EXPECT_EQ(PathComponents("/").count(), 1);
}

TEST_F(DirectoryListTest, LocateFileTakesTheFirstDirectoryInListOrder) {
    for (const char* dir : {"l1", "l2", "l3"})
        fs::create_directory(root_ / dir);
    std::ofstream(root_ / "l2/lib.so") << "x";
    std::ofstream(root_ / "l3/lib.so") << "x";
    std::ofstream(root_ / "l3/only3.so") << "x";
    TextList list("Restrict l1;l2;l3");
    std::string out;
    list.locate_file(&out, "lib.so", R_OK);
    EXPECT_EQ(out, root_ / "l2/lib.so");
    list.locate_file(&out, "only3.so", F_OK);
    EXPECT_EQ(out, root_ / "l3/only3.so");
    list.locate_file(&out, "missing.so", F_OK);
    EXPECT_EQ(out, "missing.so");

    TextList full("Full");  // no directories to look in
    full.locate_file(&out, "lib.so", F_OK);
    EXPECT_EQ(out, "lib.so");
}

std::vector<TempAreaEntry> entries(const TempAreaList& list) {
    std::vector<TempAreaEntry> all;
    for (int32_t i = 0; i < list.count(); ++i)
        all.push_back(list.entry_at(i));
    return all;
}

void expect_entries(const TempAreaList& list, const std::vector<TempAreaEntry>& expected) {
    const std::vector<TempAreaEntry> got = entries(list);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].path, expected[i].path);
        EXPECT_EQ(got[i].size, expected[i].size);
    }
}

TEST_F(DirectoryListTest, TempAreasWithAndWithoutSizes) {
    root_.configure("TempDirectories = /a/temp 100000000;/b/tmp;/c/t 0;/d/t -5;rel 10;/my dir/t;/e/;/f 5000000000\n");
    TempAreaList list;
    EXPECT_EQ(list.mode(), DirectoryList::mode_plain);
    expect_entries(list, {
        {"/a/temp", 100000000},
        {"/b/tmp", -1},
        {"/c/t 0", -1},       // 0: the whole text is the path
        {"/d/t", -1},         // negative: no size
        {root_ / "rel", 10},  // relative: under the root
        {"/my dir/t", -1},    // no number after the blank
        {"/e", -1},
        {"/f", 5000000000},   // sizes above 32 bits kept
    });
    // A plain list checks paths like a restricted one.
    EXPECT_TRUE(list.allows_path("/b/tmp/ko_sort_1"));
    EXPECT_FALSE(list.allows_path("/b/tmpx"));
}

TEST_F(DirectoryListTest, TempAreasFromTheEnvironmentWhenNotConfigured) {
    Kolvane::test::ScopedEnv env;
    env.set("QUORVALEX_TMP", "/q/tmp");
    env.set("TMP", "/t/tmp 4096");
    env.set("TEMP", "/e/tmp");
    expect_entries(TempAreaList(), {{"/q/tmp", -1}});
    env.unset("QUORVALEX_TMP");
    expect_entries(TempAreaList(), {{"/t/tmp", 4096}});
    env.set("TMP", "");  // empty counts as not set
    expect_entries(TempAreaList(), {{"/e/tmp", -1}});
    env.unset("TEMP");
    expect_entries(TempAreaList(), {{"/tmp", -1}});

    env.set("TMP", "/t/tmp");
    root_.configure("TempDirectories = /conf/tmp\n");  // the configuration comes first
    expect_entries(TempAreaList(), {{"/conf/tmp", -1}});
}

}  // namespace
