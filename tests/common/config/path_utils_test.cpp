// path_utils_test.cpp: splitting, joining and the relative test over tables
// of paths; the canonical form and the directory scan over a real directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/memory/memory_pool.h"
#include "common/config/path_utils.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

// Only the last separator divides the path. One that leads the path stays as the directory, so
// "/x" gives "/" and "x", while a trailing one leaves the name empty.
TEST(PathUtils, SplitDirAndName) {
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
    };
    // In "a\b/c" the cut falls at the "/", and the "\" left inside the directory part still comes
    // back as "/", giving "a/b".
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
        // The preset text shows up in the comparison if the call leaves an output alone, which
        // matters most where the expected part is empty.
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
    // All separators meeting at the seam become one: "/d//" and "//f" give "/d/f". An empty
    // directory adds no separator, so "b" stays relative, and an empty name leaves the directory's
    // own trailing "/" in place.
    const Case cases[] = {
        {"a", "b", "a/b"},      {"a/", "b", "a/b"},    {"a", "/b", "a/b"},   {"a/", "/b", "a/b"},
        {"a\\", "\\b", "a/b"},  {"/", "x", "/x"},      {"", "b", "b"},       {"a/", "", "a/"},
        {"", "", ""},           {"/d//", "//f", "/d/f"}, {"a\\b", "c\\d", "a/b/c/d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " + " + c.name);
        // A call that appended to its output instead of replacing it would leave this text in
        // front.
        std::string out = "junk";
        FNAME_join_path(&out, c.directory, c.name);
        EXPECT_EQ(out, c.joined);
        // The form that returns its result must agree with the one that fills a string.
        EXPECT_EQ(FNAME_join_path(c.directory, c.name), c.joined);
    }
}

TEST(PathUtils, IsRelativePath) {
    struct Case {
        const char* path;
        bool relative;
    };
    // Only a leading separator of either kind makes a path absolute, so the empty path counts as
    // relative.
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

TEST(PathUtils, SplitAndJoinComponents) {
    struct Case {
        const char* path;
        std::vector<std::string> parts;
        const char* joined;
    };
    // Joining does not undo splitting: the joined text starts with "/" even when the split path
    // was relative. "a//b\c/" becomes "/a/b/c", and an empty list becomes "/" rather than an empty
    // string.
    const Case cases[] = {
        {"/a/b", {"a", "b"}, "/a/b"},
        {"a//b\\c/", {"a", "b", "c"}, "/a/b/c"},  // empty components dropped
        {"\\./..\\Ab", {".", "..", "Ab"}, "/./../Ab"},  // "." and ".." kept, case too
        {"/", {}, "/"},
        {"", {}, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::vector<std::string> parts = FNAME_split_components(c.path);
        EXPECT_EQ(parts, c.parts);
        EXPECT_EQ(FNAME_join_components(parts), c.joined);
    }
}

// A directory holding a directory, a file, a link to the directory, a
// dangling link and a link to itself.
class PathUtilsCanonical : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/ko_canon_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        // Resolved up front because canonical() compares results with this path as text. If a
        // parent were itself a link, every result would seem to lie outside the directory.
        dir_ = fs::canonical(name);
        fs::create_directory(dir_ / "d");
        std::ofstream(dir_ / "f") << "x";
        fs::create_directory_symlink(dir_ / "d", dir_ / "ld");
        // "gone" is never created, so the link has a target that does not exist.
        fs::create_symlink(dir_ / "gone", dir_ / "dl");
        fs::create_symlink(dir_ / "lp", dir_ / "lp");
    }
    void TearDown() override {
        // The overload taking an error code reports failure through it instead of throwing out of
        // the teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The canonical form under the rule, relative to the directory; "!" when
    // refused.
    std::string canonical(const std::string& path, CanonicalOptions options) {
        // A successful call has to replace the list, or "junk" turns up as the first component.
        std::vector<std::string> parts = {"junk"};
        if (!FNAME_canonical_components(dir_.string() + "/" + path, options, &parts))
            return "!";
        const std::string text = FNAME_join_components(parts);
        const std::string base = dir_.string();
        // Tested apart because the directory itself has no "/" after it and would fail the prefix
        // comparison below.
        if (text == base)
            return "";
        // Comparing with the "/" included keeps a sibling with a longer name from counting as
        // beneath. With base "/tmp/k", "/tmp/k/d/x" gives "d/x" but "/tmp/kz" gives "?/tmp/kz",
        // which matches no expected value.
        return text.compare(0, base.size() + 1, base + "/") == 0 ? text.substr(base.size() + 1) : "?" + text;
    }

    fs::path dir_;
};

TEST_F(PathUtilsCanonical, StrictAndLenientRules) {
    struct Case {
        const char* path;
        const char* strict;
        const char* strict_below_file;  // with refuse_below_non_directory
        const char* lenient;
    };
    // For "missing/../ld/x" the lenient rule first lets ".." cancel "missing", which leaves
    // "ld/x". That again starts with an existing link, so without another resolving pass the
    // answer would name "ld" instead of "d".
    const Case cases[] = {
        {"d/x", "d/x", "d/x", "d/x"},
        {"./d/./X\\y", "d/X/y", "d/X/y", "d/X/y"},  // "." dropped, "\" separates, case kept
        {"ld/x", "d/x", "d/x", "d/x"},                // a link in the prefix resolved
        {"ld/../f", "f", "f", "f"},                   // ".." inside the prefix: the real parent
        {"d/..", "", "", ""},
        {"missing/x", "missing/x", "missing/x", "missing/x"},
        {"missing/../d", "!", "!", "d"},              // ".." after the prefix
        {"missing/../ld/x", "!", "!", "d/x"},         // ... and resolved once more
        {"dl", "!", "!", "dl"},                       // a dangling link
        {"dl/x", "!", "!", "dl/x"},
        {"lp/x", "!", "!", "lp/x"},                   // a loop
        {"f/x", "f/x", "!", "f/x"},                   // a name beneath a file
    };
    // The first object is left at its defaults, so the strict column also pins down what a caller
    // gets without choosing a rule.
    CanonicalOptions strict, strict_below_file, lenient;
    // This differs from the defaults in one flag, and "f/x" is the only row where its column
    // departs from the strict one.
    strict_below_file.refuse_below_non_directory = true;
    lenient.rule = CanonicalOptions::lenient;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(canonical(c.path, strict), c.strict);
        EXPECT_EQ(canonical(c.path, strict_below_file), c.strict_below_file);
        EXPECT_EQ(canonical(c.path, lenient), c.lenient);
    }
}

class PathUtilsScan : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/ko_scan_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        // Kept as given, not resolved, since the scan is expected to build its names from the
        // directory text passed to it.
        dir_ = name;
        pool_ = MEM_create_pool(0, nullptr, nullptr);
    }
    void TearDown() override {
        // Scan handles hold memory of this pool, so they must be gone by now. In these tests each
        // one ends with its scope before the teardown runs.
        MEM_delete_pool(pool_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::vector<std::string> scan(const std::string& directory) {
        std::vector<std::string> names;
        DirScanHandle scan = FNAME_open_dir_scan(pool_, directory);
        // A new scan stands before its first entry, so next() has to be called before current()
        // names anything.
        EXPECT_EQ(scan->current(), "");
        while (scan->has_more()) {
            scan->next();
            names.push_back(scan->current());
        }
        scan->next();  // past the end: nothing changes
        // A scan without entries has no last name to compare with.
        if (!names.empty()) {
            EXPECT_EQ(scan->current(), names.back());
        }
        return names;
    }

    fs::path dir_;
    BlockPool* pool_ = nullptr;
};

TEST_F(PathUtilsScan, ListsEveryEntrySortedWithFullNames) {
    // Created out of order, so creation order alone cannot satisfy the sorted list below.
    for (const char* file : {"b.kvb", "a.txt", "c"})
        std::ofstream(dir_ / file) << "x";
    fs::create_directory(dir_ / "sub");
    const std::string d = dir_.string();
    const std::vector<std::string> expected = {d + "/a.txt", d + "/b.kvb", d + "/c", d + "/sub"};
    EXPECT_EQ(scan(d), expected);
    EXPECT_EQ(scan(d + "/"), expected);  // one separator, whether given or not
}

// In all three cases opening still gives a handle that can be used, since scan() dereferences it
// without a check. The caller sees an empty listing and cannot tell the cases apart from it.
TEST_F(PathUtilsScan, EmptyMissingOrUnlistableDirectoryHasNoEntries) {
    EXPECT_TRUE(scan(dir_.string()).empty());
    EXPECT_TRUE(scan((dir_ / "missing").string()).empty());
    std::ofstream(dir_ / "file") << "x";
    EXPECT_TRUE(scan((dir_ / "file").string()).empty());
}

TEST_F(PathUtilsScan, ScanComesFromThePoolAndGoesBackToIt) {
    const int64_t before = pool_->bytes_in_use();
    {
        // The inner block ends the handle's life before the second reading. The exact match with
        // the first one shows that destroying the handle returns all it took.
        DirScanHandle scan = FNAME_open_dir_scan(pool_, dir_.string());
        EXPECT_GT(pool_->bytes_in_use(), before);
    }
    EXPECT_EQ(pool_->bytes_in_use(), before);
}

}  // namespace
