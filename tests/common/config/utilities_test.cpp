// utilities_test.cpp: default-pool memory, little-endian reads, fixed-field
// copies and the directory-list test for file names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/config/utilities.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

TEST(Utilities, AllocGivesWritableBlocksOfTheDefaultPool) {
    // A request for 0 bytes still has to give a non-null block that can be freed.
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{100000}}) {
        auto* p = static_cast<unsigned char*>(vtd__alloc(size));
        ASSERT_NE(p, nullptr);
        // Fills the block to its last byte, so the full requested size has to be writable.
        std::memset(p, 0xab, size);
        EXPECT_EQ(vtd__dealloc(p), 0);
    }
    EXPECT_EQ(vtd__dealloc(nullptr), 0);
}

TEST(Utilities, LittleEndianReads) {
    // The fourth and eighth bytes have their top bit set, so a signed step in the widening would
    // spoil the longer results.
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x84, 0x05, 0x06, 0x07, 0x88, 0x09};
    // Indexed by length: entry 3 is the value of the first three bytes, 01 02 03, which is
    // 0x030201.
    const uint64_t expected64[] = {0,
                                   0x01,
                                   0x0201,
                                   0x030201,
                                   0x84030201,
                                   0x0584030201,
                                   0x060584030201,
                                   0x07060584030201,
                                   0x8807060584030201};
    for (int length = 0; length <= 8; ++length) {
        EXPECT_EQ(vtd__little_endian_int64(bytes, length), expected64[length]) << length;
        // The narrower read returns at most four bytes' worth, so the longer expected values do
        // not apply to it.
        if (length <= 4) {
            EXPECT_EQ(vtd__little_endian_int(bytes, length), expected64[length]) << length;
        }
    }
    // No sign extension from a high top bit.
    const unsigned char ones[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(vtd__little_endian_int(ones, 1), 0xffu);
    EXPECT_EQ(vtd__little_endian_int(ones, 4), 0xffffffffu);
    EXPECT_EQ(vtd__little_endian_int64(ones, 8), ~uint64_t{0});
    // Lengths of 0 or less give 0 and read nothing; longer ones read only what
    // fits in the result.
    EXPECT_EQ(vtd__little_endian_int(nullptr, 0), 0u);
    EXPECT_EQ(vtd__little_endian_int(nullptr, -3), 0u);
    EXPECT_EQ(vtd__little_endian_int64(nullptr, -1), 0u);
    EXPECT_EQ(vtd__little_endian_int(bytes, 5), 0x84030201u);
    EXPECT_EQ(vtd__little_endian_int64(bytes, 9), 0x8807060584030201u);
}

// The size counts the terminator: "abcdef" with size 4 keeps "abc". The result points at the
// terminator written, so a caller can go on appending from there.
TEST(Utilities, VtovCopiesAtMostSizeMinusOneAndTerminates) {
    struct Case {
        const char* source;
        size_t size;
        const char* expected;
    } cases[] = {
        {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"ab", 4, "ab"},
        {"", 4, ""},          {"abcdef", 2, "a"}, {"abcdef", 1, ""},
    };
    for (const Case& c : cases) {
        char buffer[8];
        // The filler makes both a missing terminator and a write beyond the size visible. The
        // largest size is 4, so the byte checked after it still lies inside the buffer.
        std::memset(buffer, '#', sizeof buffer);
        char* end = vtd__vtov(c.source, buffer, c.size);
        EXPECT_STREQ(buffer, c.expected) << c.source << " size " << c.size;
        EXPECT_EQ(end, buffer + std::strlen(c.expected));
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the size";
    }
    // With size 0 there is no room even for a terminator, so nothing is written and the start of
    // the buffer comes back.
    char untouched = '#';
    EXPECT_EQ(vtd__vtov("abc", &untouched, 0), &untouched);
    EXPECT_EQ(untouched, '#');
}

TEST(Utilities, PadCopies) {
    struct Case {
        const char* source;
        // In each row this equals strlen of the source, so the same row serves both forms.
        size_t length;  // counted length, or strlen for the text form
        size_t field;
        const char* counted;
        const char* text;
    } cases[] = {
        {"abc", 3, 5, "abc  ", "abc  "},
        {"abcdefg", 7, 5, "abcde", "abcde"},  // longer: cut, nothing padded
        {"abc", 3, 3, "abc", "abc"},
        {"", 0, 3, "   ", "   "},
        {"abc", 3, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        char field[8];
        std::memset(field, '#', sizeof field);
        // Cutting the source is not reported as an error: the row that shortens "abcdefg" to
        // "abcde" expects 0 too.
        EXPECT_EQ(vtd__pad_copy_counted(c.source, c.length, field, c.field), 0);
        // Built with an explicit length because the field has no terminator to stop at.
        EXPECT_EQ(std::string(field, c.field), c.counted);
        EXPECT_EQ(field[c.field], '#');

        std::memset(field, '#', sizeof field);
        vtd__pad_copy_cstring(c.source, field, c.field);
        EXPECT_EQ(std::string(field, c.field), c.text);
        EXPECT_EQ(field[c.field], '#') << "no terminator is written";
    }
    // The counted form copies the count, not up to a terminator.
    char field[4];
    // Three bytes are copied, the zero in the middle included, and one blank fills the fourth.
    vtd__pad_copy_counted("a\0b", 3, field, 4);
    EXPECT_EQ(std::string(field, 4), std::string("a\0b ", 4));
}

TEST(Utilities, DotsToUnderscores) {
    // The text is changed in place, so it has to be a writable array. Neighbouring dots are
    // replaced one by one, which keeps the length.
    char text[] = ".a.b..c.";
    vtd__dots_to_underscores(text);
    EXPECT_STREQ(text, "_a_b__c_");
    char empty[] = "";
    vtd__dots_to_underscores(empty);
    EXPECT_STREQ(empty, "");
}

namespace {

// A fresh tree:  root/db/  root/db/sub/  root/dbx/  root/other/
// root/db/link -> root/other, root/db/dangling -> root/other/new
class UtilitiesPathInEnvDirs : public testing::Test {
protected:
    void SetUp() override {
        // Resolved first because the names handed back are compared with root_ as text, and they
        // come back with links already followed.
        root_ = fs::canonical(scratch_.path()).string();
        fs::create_directories(root_ + "/db/sub");
        // Shares its first letters with "db", so a plain text prefix test would wrongly accept it.
        fs::create_directories(root_ + "/dbx");
        fs::create_directories(root_ + "/other");
        fs::create_directory_symlink(root_ + "/other", root_ + "/db/link");
        // Opening this name for creation would make the file in "other", although the link itself
        // lies in "db".
        fs::create_symlink(root_ + "/other/new", root_ + "/db/dangling");
        env_.unset(variable_);  // the cases set it at will
    }

    // -> the answer, and the result text in *result.
    bool check(const std::string& path, std::string* result = nullptr, size_t size = KO_PATH_LENGTH) {
        char buffer[KO_PATH_LENGTH];
        // The filler has no terminator and the buffer is read as a string below, so the function
        // has to terminate its result even when it refuses the path.
        std::memset(buffer, '#', sizeof buffer);
        // The size passed may be smaller than the real buffer, which is how the case of a result
        // that does not fit is set up.
        const int answer = vtd__path_in_env_dirs(path.c_str(), variable_, buffer, size);
        if (result)
            *result = buffer;
        return answer != 0;
    }

    const char* variable_ = "KO_TEST_ALLOWED_DIRS";
    Kolvane::test::ScratchDir scratch_{"envdirs"};
    std::string root_;
    Kolvane::test::ScopedEnv env_;
};

}  // namespace

// Without the variable there is no restriction, and the path comes back untouched: still relative
// and with its ".." in place.
TEST_F(UtilitiesPathInEnvDirs, UnsetVariableAllowsThePathAsGiven) {
    std::string result;
    EXPECT_TRUE(check("some/relative/../name.dat", &result));
    EXPECT_EQ(result, "some/relative/../name.dat");
}

TEST_F(UtilitiesPathInEnvDirs, ListedDirectoriesAndWhatLiesBeneathThem) {
    ::setenv(variable_, ("/nonexistent/x;" + root_ + "/db/").c_str(), 1);
    // What counts is the directory holding the name, after links and ".." are resolved.
    // "db/missing/../../other/f.dat" steps back from "missing" to "db", then to the root, and ends
    // in "other", which is not listed. The first entry of the list does not exist and must not
    // stop the search.
    struct Case {
        std::string path;
        bool allowed;
        std::string full;  // the name handed back when allowed
    } cases[] = {
        {root_ + "/db/f.dat", true, root_ + "/db/f.dat"},
        {root_ + "//db/./f.dat", true, root_ + "/db/f.dat"},
        {root_ + "/db/sub/f.dat", true, root_ + "/db/sub/f.dat"},
        {root_ + "/db/missing/f.dat", true, root_ + "/db/missing/f.dat"},
        {root_ + "/other/../db/f.dat", true, root_ + "/db/f.dat"},
        {root_ + "/dbx/f.dat", false, ""},     // a longer name, not beneath
        {root_ + "/f.dat", false, ""},         // the parent of a listed directory
        {root_ + "/db", false, ""},            // the listed directory itself lies in root
        {root_ + "/db/../other/f.dat", false, ""},
        {root_ + "/db/sub/../../other/f.dat", false, ""},
        {root_ + "/db/missing/../../other/f.dat", false, ""},  // ".." past a missing directory
        {root_ + "/db/link/f.dat", false, ""},                  // a link out of the directory
        {root_ + "/db/dangling", false, ""},                    // a dangling link out of it
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string result;
        EXPECT_EQ(check(c.path, &result), c.allowed) << c.path;
        EXPECT_EQ(result, c.full) << c.path;
    }
}

// Entries may be divided by ":" or ";", and empty ones are skipped. A variable that is set but
// empty allows nothing, unlike an unset one, which allows everything.
TEST_F(UtilitiesPathInEnvDirs, ListFormsAndCase) {
    struct Case {
        std::string list;
        bool allowed;
    } cases[] = {
        {root_ + "/db", true},
        {root_ + "/db/", true},
        {root_ + "/db//", true},
        {root_ + "/other:" + root_ + "/db", true},
        {root_ + "/other;;" + root_ + "/db;", true},
        {root_ + "/d", false},
        {root_ + "/DB", false},  // case-sensitive
        {root_ + "/db/link/..", true},  // ".." is taken from where the link leads: root/
        {root_ + "/db/link", false},
        {"", false},
    };
    for (const Case& c : cases) {
        ::setenv(variable_, c.list.c_str(), 1);
        EXPECT_EQ(check(root_ + "/db/f.dat"), c.allowed) << c.list;
    }
    // An entry reached through a link is compared by where the link leads.
    ::setenv(variable_, (root_ + "/db/link").c_str(), 1);
    // The entry "db/link" stands for "other", so a file named directly in "other" is allowed
    // without mentioning the link.
    EXPECT_TRUE(check(root_ + "/other/f.dat"));
}

// Checked with the variable unset and then with it set, since the path is copied out unchanged in
// one case and in resolved form in the other.
TEST_F(UtilitiesPathInEnvDirs, ResultThatDoesNotFitIsRefused) {
    const std::string path = root_ + "/db/f.dat";
    std::string result;
    // A size equal to the path's length leaves no room for the terminator. An otherwise allowed
    // path is then refused with an empty result, not cut short, as a shortened name could denote
    // another file.
    EXPECT_FALSE(check(path, &result, path.size()));
    EXPECT_EQ(result, "");
    EXPECT_TRUE(check(path, &result, path.size() + 1));
    EXPECT_EQ(result, path);

    ::setenv(variable_, (root_ + "/db").c_str(), 1);
    EXPECT_FALSE(check(path, &result, path.size()));
    EXPECT_EQ(result, "");
    // One byte more is enough, which fixes the limit exactly at length plus terminator.
    EXPECT_TRUE(check(path, &result, path.size() + 1));
}
