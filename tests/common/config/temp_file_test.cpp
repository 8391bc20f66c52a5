// temp_file_test.cpp: temporary files: where they are made, their names,
// their mode, names nobody can guess, the retry on a taken name and removal on
// close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/config/temp_file.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane;

namespace {

// The seed source is a plain function without arguments, so its value has to live outside it. It
// does not advance between calls, like a clock read twice within one tick.
uint64_t fixed_seed_value = 0;
uint64_t fixed_seed() { return fixed_seed_value; }

std::string suffix_of(uint64_t seed) {
    // Six digits and the terminator.
    char out[7];
    TEMP_name_suffix(seed, out);
    return out;
}

class TempFile : public testing::Test {
protected:
    // Cleared so that a value inherited from the environment cannot choose the directory in a case
    // that passes none.
    void SetUp() override { env_.unset("QUORVALEX_TMP"); }
    // Puts the built-in seed back. Otherwise the fixed source of one test would still be in force
    // in the next.
    void TearDown() override { TEMP_set_seed_source(nullptr); }

    // Counts names in the directory, not open files, so a file already unlinked but still open is
    // not included.
    size_t entries() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_))
            ++n;
        return n;
    }

    Kolvane::test::ScratchDir scratch_{"tempfile"};
    // Initialised from scratch_, so it must stay declared after it: members are built in the order
    // of declaration.
    const std::string dir_ = scratch_.path().string();
    Kolvane::test::ScopedEnv env_;  // QUORVALEX_TMP and TMPDIR as the cases set them
};

}  // namespace

// The digits run from "a" for 0 to "z" for 25, then "0" for 26 to "9" for 35. Since 36 is 0 + 1 *
// 36, its suffix starts "ab". Seeds that differ by a multiple of 36^6 share a suffix.
TEST_F(TempFile, NameSuffixIsBase36LowestDigitFirst) {
    EXPECT_EQ(suffix_of(0), "aaaaaa");
    EXPECT_EQ(suffix_of(1), "baaaaa");
    EXPECT_EQ(suffix_of(35), "9aaaaa");
    EXPECT_EQ(suffix_of(36), "abaaaa");
    EXPECT_EQ(suffix_of(36ull * 36 * 36 * 36 * 36 * 36 - 1), "999999");
    EXPECT_EQ(suffix_of(36ull * 36 * 36 * 36 * 36 * 36), "aaaaaa");  // only six digits
}

TEST_F(TempFile, KeptFileHasItsNameModeAndStaysAfterClose) {
    ::umask(0);  // the mode must not depend on a restrictive umask
    char name[KO_PATH_LENGTH];
    // The first argument chooses a descriptor (0) or a stdio stream (1), and the last one is the
    // delete flag. The file is kept here because a name buffer is given and that flag is 0.
    const intptr_t fd = vtd__open_temp_file(0, "ko_t_", name, dir_.c_str(), 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);

    const std::string text = name;
    EXPECT_EQ(text.rfind(dir_ + "/ko_t_", 0), 0u) << text;
    // The directory, one "/", the five characters of "ko_t_" and the six of the suffix.
    EXPECT_EQ(text.size(), dir_.size() + 1 + 5 + 6);

    struct stat status;
    ASSERT_EQ(::fstat(static_cast<int>(fd), &status), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // would fail the test too.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The descriptor must not pass to a program started through exec.
    EXPECT_NE(::fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::write(static_cast<int>(fd), "x", 1), 1);
    ::close(static_cast<int>(fd));
    EXPECT_TRUE(fs::exists(text));
}

// The seed of a suffix (its inverse).
uint64_t seed_of(const std::string& suffix) {
    // The order has to match the digits of TEMP_name_suffix, since a character's position here is
    // its value.
    static const std::string digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t seed = 0;
    // Starts at the last character, the highest digit. For "abaaaa" the value stays 0 until "b"
    // makes it 1, and the first "a" then gives 1 * 36 + 0 = 36.
    for (size_t i = suffix.size(); i-- > 0;)
        seed = seed * 36 + digits.find(suffix[i]);
    return seed;
}

// Without a source of its own a name comes from a random seed: another user
// who knows the clock, or the last name made, cannot plant the next one.
TEST_F(TempFile, NamesAreNeitherTheClocksNorTheNextOfTheLast) {
    const auto clock_ms = [] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    };
    constexpr int kFiles = 20;
    const uint64_t before = clock_ms();
    std::vector<uint64_t> seeds;
    for (int i = 0; i < kFiles; ++i) {
        char name[KO_PATH_LENGTH];
        // The delete flag leaves nothing behind, yet the buffer still receives the name from which
        // the seed is read back.
        const intptr_t fd = vtd__open_temp_file(0, "r", name, dir_.c_str(), 1);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(static_cast<int>(fd));
        const std::string text = name;
        seeds.push_back(seed_of(text.substr(text.size() - 6)));
    }
    const uint64_t after = clock_ms();
    // Holds the seeds a clock-based name could have had: every millisecond of the run, each with
    // up to 20 steps added. They go through suffix_of and back because a suffix keeps only the
    // seed modulo 36^6, and the raw clock value is larger than that.
    std::set<uint64_t> guesses;
    for (uint64_t ms = before; ms <= after; ++ms)
        for (uint64_t next = 0; next <= kFiles; ++next)
            guesses.insert(seed_of(suffix_of(ms + next)));
    for (size_t i = 0; i < seeds.size(); ++i) {
        EXPECT_EQ(guesses.count(seeds[i]), 0u) << suffix_of(seeds[i]);
        if (i > 0) {
            // Catches a counter that starts at a random value, which the clock guesses would miss.
            EXPECT_NE(seeds[i], seeds[i - 1] + 1) << suffix_of(seeds[i]);
        }
    }
    EXPECT_EQ(entries(), 0u);
}

// The source answers 123456789 both times and the first file is kept, so the second call has to
// move on to 123456790.
TEST_F(TempFile, TwoFilesInTheSameMillisecondGetTheNextSeed) {
    fixed_seed_value = 123456789;
    TEMP_set_seed_source(fixed_seed);
    char first[KO_PATH_LENGTH], second[KO_PATH_LENGTH];
    const intptr_t a = vtd__open_temp_file(0, "p", first, dir_.c_str(), 0);
    const intptr_t b = vtd__open_temp_file(0, "p", second, dir_.c_str(), 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(std::string(first), dir_ + "/p" + suffix_of(123456789));
    EXPECT_EQ(std::string(second), dir_ + "/p" + suffix_of(123456790));
    ::close(static_cast<int>(a));
    ::close(static_cast<int>(b));
}

// Three kinds of entry block the seeds 5000 to 5002: a file, a dangling link and a directory. Each
// must count as a taken name, which leaves 5003 as the first free one.
TEST_F(TempFile, TakenNamesAreSkippedAndLinksNeverFollowed) {
    fixed_seed_value = 5000;
    TEMP_set_seed_source(fixed_seed);
    // The first name is a file, the second a link to a file that does not
    // exist yet: creating through the link would make that file.
    const std::string target = dir_ + "/target";
    { FILE* f = std::fopen((dir_ + "/p" + suffix_of(5000)).c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/p" + suffix_of(5001)).c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ + "/p" + suffix_of(5002)).c_str(), 0700), 0);

    char name[KO_PATH_LENGTH];
    const intptr_t fd = vtd__open_temp_file(0, "p", name, dir_.c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(name), dir_ + "/p" + suffix_of(5003));
    EXPECT_FALSE(fs::exists(target));
    // file_size throws if the file is missing, so this also shows that the taken file was not
    // removed.
    EXPECT_EQ(fs::file_size(dir_ + "/p" + suffix_of(5000)), 0u);
    ::close(static_cast<int>(fd));
}

TEST_F(TempFile, GivesUpAfterAllNamesAreTaken) {
    fixed_seed_value = 777;
    TEMP_set_seed_source(fixed_seed);
    // Fills exactly the names that one call may try, from seed 777 upwards, so each attempt meets
    // an existing directory.
    for (int i = 0; i < TEMP_name_tries; ++i)
        ASSERT_EQ(::mkdir((dir_ + "/q" + suffix_of(777 + static_cast<uint64_t>(i))).c_str(), 0700), 0);
    char name[KO_PATH_LENGTH];
    EXPECT_EQ(vtd__open_temp_file(0, "q", name, dir_.c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    // One more free name is enough.
    ASSERT_EQ(::rmdir((dir_ + "/q" + suffix_of(777 + TEMP_name_tries - 1)).c_str()), 0);
    // The name freed is the last of the sequence, so this call succeeds only if the final
    // permitted try is really made.
    const intptr_t fd = vtd__open_temp_file(0, "q", name, dir_.c_str(), 0);
    EXPECT_GE(fd, 0);
    ::close(static_cast<int>(fd));
}

TEST_F(TempFile, DeleteOnCloseLeavesNoFile) {
    // No name buffer: the file is never visible under a name once made.
    intptr_t fd = vtd__open_temp_file(0, "d", nullptr, dir_.c_str(), 0);
    ASSERT_GE(fd, 0);
    // The name is gone while the descriptor stays open; the data lives until the descriptor is
    // closed.
    EXPECT_EQ(entries(), 0u);
    // Reads and writes at a given offset leave the file position alone, so no seek is needed in
    // between.
    EXPECT_EQ(::pwrite(static_cast<int>(fd), "abc", 3, 0), 3);
    char back[3];
    EXPECT_EQ(::pread(static_cast<int>(fd), back, 3, 0), 3);
    EXPECT_EQ(std::memcmp(back, "abc", 3), 0);
    ::close(static_cast<int>(fd));
    EXPECT_EQ(entries(), 0u);

    // A name buffer with the delete flag: the name is given but already gone.
    char name[KO_PATH_LENGTH];
    fd = vtd__open_temp_file(0, "d", name, dir_.c_str(), 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(name).rfind(dir_ + "/d", 0), 0u);
    EXPECT_FALSE(fs::exists(name));
    ::close(static_cast<int>(fd));
    EXPECT_EQ(entries(), 0u);
}

TEST_F(TempFile, StdioFormGivesAReadWriteStream) {
    char name[KO_PATH_LENGTH];
    const intptr_t handle = vtd__open_temp_file(1, "s", name, dir_.c_str(), 0);
    // Failure is -1 in the stream form as well, not a null pointer, so the check has to come
    // before the cast.
    ASSERT_NE(handle, -1);
    FILE* stream = reinterpret_cast<FILE*>(handle);
    ASSERT_GE(std::fputs("hello", stream), 0);
    // A stream open for update needs a repositioning call between writing and reading.
    std::rewind(stream);
    // The zero fill supplies the terminator that the string comparison needs after five bytes.
    char back[8] = {};
    EXPECT_EQ(std::fread(back, 1, 5, stream), 5u);
    EXPECT_STREQ(back, "hello");
    std::fclose(stream);
    // Measured after fclose, which flushes the stream's buffer to the file.
    EXPECT_EQ(fs::file_size(name), 5u);

    // A null name buffer alone makes the file temporary, although the delete flag is 0.
    const intptr_t gone = vtd__open_temp_file(1, "s", nullptr, dir_.c_str(), 0);
    ASSERT_NE(gone, -1);
    EXPECT_EQ(entries(), 1u);  // only the kept file
    std::fclose(reinterpret_cast<FILE*>(gone));
}

TEST_F(TempFile, DirectoryTooLongForTheNameFails) {
    // Longest directory that still leaves room for "/", the prefix, six
    // characters and the terminator in KO_PATH_LENGTH bytes.
    const std::string prefix = "pre";
    // With the three-letter prefix this is KO_PATH_LENGTH - 11.
    const size_t longest = KO_PATH_LENGTH - 1 - prefix.size() - 6 - 1;
    std::string deep = dir_;
    // Each round adds 100 characters and stops once at most 101 are missing. A gap of 102 shrinks
    // to 2, so what remains always has room for "/" and at least one letter, and no single
    // component grows beyond 100.
    while (longest - deep.size() > 101)
        deep += "/" + std::string(99, 'd');
    const size_t rest = longest - deep.size();
    ASSERT_GE(rest, 2u);
    deep += "/" + std::string(rest - 1, 'd');
    ASSERT_EQ(deep.size(), longest);
    fs::create_directories(deep);

    char name[KO_PATH_LENGTH];
    const intptr_t fd = vtd__open_temp_file(0, prefix.c_str(), name, deep.c_str(), 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(std::strlen(name), static_cast<size_t>(KO_PATH_LENGTH - 1));
    ::close(static_cast<int>(fd));

    // The extra "/" still names the same existing directory, so the refusal can come only from the
    // length.
    const std::string longer = deep + "/";  // one character more
    EXPECT_EQ(vtd__open_temp_file(0, prefix.c_str(), name, longer.c_str(), 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    const std::string huge(1000, 'x');
    EXPECT_EQ(vtd__open_temp_file(0, huge.c_str(), name, dir_.c_str(), 0), -1);  // prefix too long
}

TEST_F(TempFile, DirectoryFromQuorvalexTmpThenTmpdir) {
    env_.set("QUORVALEX_TMP", dir_);
    // This directory does not exist, so success below means QUORVALEX_TMP was consulted first.
    env_.set("TMPDIR", "/nonexistent-tmpdir");
    char name[KO_PATH_LENGTH];
    intptr_t fd = vtd__open_temp_file(0, "e", name, nullptr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(name).rfind(dir_ + "/e", 0), 0u) << name;
    ::close(static_cast<int>(fd));

    // A given directory wins over the variable.
    const std::string other = dir_ + "/given";
    fs::create_directory(other);
    fd = vtd__open_temp_file(0, "e", name, other.c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(name).rfind(other + "/e", 0), 0u) << name;
    ::close(static_cast<int>(fd));

    env_.unset("QUORVALEX_TMP");
    // The trailing "/" must not be doubled in the resulting name.
    env_.set("TMPDIR", dir_ + "/");
    fd = vtd__open_temp_file(0, "t", name, nullptr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(name).rfind(dir_ + "/t", 0), 0u) << name;
    ::close(static_cast<int>(fd));

    // A host directory too long for any name gives way to "/tmp/".
    env_.set("TMPDIR", "/" + std::string(KO_PATH_LENGTH, 'x'));
    // Deleted at once because this file is made in the shared /tmp, outside the scratch directory.
    fd = vtd__open_temp_file(0, "ko_tempfile_test_", name, nullptr, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(name).rfind("/tmp/ko_tempfile_test_", 0), 0u) << name;
    EXPECT_FALSE(fs::exists(name));
    ::close(static_cast<int>(fd));
}

// A missing directory must show as ENOENT. Trying further names could not help, and EEXIST would
// point the caller to the wrong cause.
TEST_F(TempFile, MissingDirectoryFailsAtOnce) {
    char name[KO_PATH_LENGTH];
    EXPECT_EQ(vtd__open_temp_file(0, "m", name, (dir_ + "/missing").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vtd__open_temp_file(1, "m", nullptr, (dir_ + "/missing").c_str(), 0), -1);
}
