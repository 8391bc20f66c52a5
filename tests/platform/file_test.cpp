// file_test.cpp: the file calls of the platform layer: exclusive temporary
// files, removal, closing and streams; named files with positioned I/O,
// write-through, size and identity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/file.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using namespace Kolvane::plat;

namespace {

// Exercises the descriptor-level file calls on real files in a scratch directory. Tests mostly
// create a file, act through the returned descriptor, then check the outcome independently with
// fstat, fcntl, pread or a fresh read by name. One error value is reused within a test, so it is
// usually reset to OsError{} before a call that should fail; otherwise a condition left by an
// earlier call could satisfy the check. Failures that are hard to provoke for real are switched on
// by naming a hook in KO_PLATFORM_FAIL for the life of a ScopedEnv.
class File : public testing::Test {
protected:
    Kolvane::test::ScratchDir dir_{"file"};
};

}  // namespace

TEST_F(File, CreateExclusiveMakesAPrivateFileNotInherited) {
    ::umask(0);
    const std::string path = dir_ / "a";
    OsError error{};
    const int fd = create_exclusive(path.c_str(), &error);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(::fstat(fd, &status), 0);
    // The umask is cleared above, so the kernel strips nothing from the requested mode and 0600
    // has to come from the call itself. A request for 0666 would show up here, while under a umask
    // of 077 it would pass unnoticed. The mask 07777 also covers the set-id and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Without close-on-exec the descriptor would stay open in any program this process executes.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // The access mode is a field, not a single bit, so it is cut out with O_ACCMODE before the
    // comparison; F_GETFL returns other status flags as well.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(close_file(fd, &error));
}

TEST_F(File, CreateExclusiveRefusesEveryExistingName) {
    const std::string file = dir_ / "file", link = dir_ / "link", sub = dir_ / "sub";
    const std::string target = dir_ / "target";
    OsError error{};
    const int fd = create_exclusive(file.c_str(), &error);
    ASSERT_GE(fd, 0);
    close_file(fd, nullptr);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);  // dangling: would create target
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);

    // A regular file, a dangling link and a directory must all be refused in the same way, so a
    // caller needs only one test for a clash of names.
    for (const std::string& path : {file, link, sub}) {
        error = OsError{};
        EXPECT_EQ(create_exclusive(path.c_str(), &error), -1) << path;
        EXPECT_EQ(error.cond, Cond::exists) << path;
        EXPECT_EQ(error.sys, EEXIST) << path;
        EXPECT_TRUE(is_name_taken(error)) << path;
    }
    // A create that followed the link would have made this file, so its absence shows that the
    // link itself counted as the existing name.
    EXPECT_FALSE(fs::exists(target));

    // A missing parent directory is no clash of names: trying a different name in the same place
    // would not help, so is_name_taken must say no.
    error = OsError{};
    EXPECT_EQ(create_exclusive((dir_ / "missing/x").c_str(), &error), -1);
    EXPECT_EQ(error.cond, Cond::not_found);
    EXPECT_FALSE(is_name_taken(error));
    // Access denied also counts as a taken name. The value is built by hand, so this checks the
    // classification alone, without any file call.
    EXPECT_TRUE(is_name_taken(OsError{Cond::access_denied, EACCES}));
}

TEST_F(File, RemovedNameLeavesTheOpenFileUsable) {
    const std::string path = dir_ / "r";
    OsError error{};
    const int fd = create_exclusive(path.c_str(), &error);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(remove_file(path.c_str(), &error));
    EXPECT_FALSE(fs::exists(path));
    // Unlinking removes only the name; the file lives until its last descriptor closes. The
    // positioned calls leave the file offset alone, so reading back needs no seek.
    EXPECT_EQ(::pwrite(fd, "xyz", 3, 0), 3);
    char back[3];
    EXPECT_EQ(::pread(fd, back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "xyz");
    close_file(fd, nullptr);

    error = OsError{};
    EXPECT_FALSE(remove_file(path.c_str(), &error));
    EXPECT_EQ(error.cond, Cond::not_found);
}

TEST_F(File, StreamOwnsTheDescriptor) {
    OsError error{};
    const int fd = create_exclusive((dir_ / "s").c_str(), &error);
    ASSERT_GE(fd, 0);
    // From a successful open_stream on, the descriptor belongs to the stream and must not be
    // closed separately. The number might already have been reused for another file by then.
    FILE* stream = open_stream(fd, "w+b", &error);
    ASSERT_NE(stream, nullptr);
    ASSERT_GE(std::fputs("data", stream), 0);
    // Closing flushes the four buffered bytes, so the size check below holds only after this line.
    std::fclose(stream);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with the stream
    EXPECT_EQ(fs::file_size(dir_ / "s"), 4u);

    error = OsError{};
    EXPECT_EQ(open_stream(-1, "w+b", &error), nullptr);
    EXPECT_EQ(error.sys, EBADF);
    error = OsError{};
    EXPECT_FALSE(close_file(-1, &error));
    EXPECT_EQ(error.sys, EBADF);
}

// ---- named files: open, create, positioned I/O, write-through, identity ----

TEST_F(File, CreateNewRefusesAnExistingNameAndOverwriteTruncates) {
    ::umask(0);
    const std::string path = dir_ / "db";
    OsError error{};
    int fd = create_file(path.c_str(), false, {}, &error);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, kFileCreateMode);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_FALSE(is_read_only(fd));
    ASSERT_TRUE(write_at(fd, "abcdef", 6, 0, &error));
    close_file(fd, nullptr);

    // A second create of the same name fails and leaves the file alone; so
    // does one through a dangling link (O_EXCL never follows it).
    error = OsError{};
    EXPECT_EQ(create_file(path.c_str(), false, {}, &error), -1);
    EXPECT_EQ(error.cond, Cond::exists);
    // The six bytes are still there, so the refused create did not truncate the file before
    // failing.
    EXPECT_EQ(Kolvane::test::read_file(path), "abcdef");
    const std::string link = dir_ / "link";
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), link.c_str()), 0);
    EXPECT_EQ(create_file(link.c_str(), false, {}, &error), -1);
    EXPECT_FALSE(fs::exists(dir_ / "target"));

    // With true the existing file is accepted and cut to zero length.
    fd = create_file(path.c_str(), true, {}, &error);
    ASSERT_GE(fd, 0);
    // The odd starting value exposes a file_size that returns true without storing a result.
    uint64_t size = 99;
    EXPECT_TRUE(file_size(fd, &size, &error));
    EXPECT_EQ(size, 0u);
    close_file(fd, nullptr);
}

TEST_F(File, OpenReadOnlyAndTheWriteRefusalHook) {
    const std::string path = dir_ / "ro";
    OsError error{};
    int fd = create_file(path.c_str(), false, {}, &error);
    ASSERT_GE(fd, 0);
    close_file(fd, nullptr);

    EXPECT_EQ(open_file((dir_ / "missing").c_str(), {}, &error), -1);
    EXPECT_EQ(error.cond, Cond::not_found);

    // The hook stays in force to the end of the test. It makes the refusal independent of
    // permission bits, which would not stop a test run as root.
    Kolvane::test::ScopedEnv hook("KO_PLATFORM_FAIL", "file_open_write");
    error = OsError{};
    EXPECT_EQ(open_file(path.c_str(), {}, &error), -1);
    EXPECT_EQ(error.cond, Cond::access_denied);
    EXPECT_EQ(error.sys, EACCES);

    // The hook is still active here, so this also shows that it affects only opens that ask for
    // writing.
    fd = open_file(path.c_str(), {.write = false}, &error);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_read_only(fd));
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    error = OsError{};
    EXPECT_FALSE(write_at(fd, "x", 1, 0, &error));
    // Writing to a descriptor opened for reading gives EBADF, not EACCES: the kernel checks how
    // the descriptor was opened, not the file's permissions.
    EXPECT_EQ(error.sys, EBADF);
    close_file(fd, nullptr);
    // A bad descriptor also yields false, so false alone does not prove that a file can be
    // written.
    EXPECT_FALSE(is_read_only(-1));
}

TEST_F(File, PositionedIoReachesBeyondFourGigabytesAndReportsTheEnd) {
    const std::string path = dir_ / "big";
    OsError error{};
    const int fd = create_file(path.c_str(), false, {}, &error);
    ASSERT_GE(fd, 0);
    // The offset is 5368709137. Cut to 32 bits it would become 1073741841, and the size check
    // would fail. The uint64_t operand is needed because 5 << 30 does not fit in an int.
    const uint64_t far = (uint64_t{5} << 30) + 17;  // sparse: no real space used
    ASSERT_TRUE(write_at(fd, "far", 3, far, &error));
    ASSERT_TRUE(write_at(fd, "near", 4, 0, &error));
    uint64_t size = 0;
    ASSERT_TRUE(file_size(fd, &size, &error));
    EXPECT_EQ(size, far + 3);

    char back[8] = {};
    size_t done = 0;
    ASSERT_TRUE(read_at(fd, back, 3, far, &done, &error));
    EXPECT_EQ(std::string(back, 3), "far");
    EXPECT_EQ(done, 3u);

    // Two bytes are there, the third is past the end.
    error = OsError{};
    // Starting one byte into "far" leaves only "ar". The call fails because three bytes were asked
    // for, yet done and the buffer still report the two that were read.
    EXPECT_FALSE(read_at(fd, back, 3, far + 1, &done, &error));
    EXPECT_EQ(done, 2u);
    // pread itself signals the end of a file by returning 0 without an errno, so ENODATA is how
    // the layer tells this case from a real read error.
    EXPECT_EQ(error.sys, ENODATA);
    EXPECT_EQ(std::string(back, 2), "ar");
    error = OsError{};
    EXPECT_FALSE(read_at(-1, back, 1, 0, &done, &error));
    EXPECT_EQ(error.sys, EBADF);
    // done still held 2 from the call before, so a failing read has to reset it.
    EXPECT_EQ(done, 0u);
    close_file(fd, nullptr);
}

TEST_F(File, ShortWritesAreContinuedUntilEveryByteIsWritten) {
    const std::string path = dir_ / "short";
    OsError error{};
    const int fd = create_file(path.c_str(), false, {}, &error);
    ASSERT_GE(fd, 0);
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    {
        Kolvane::test::ScopedEnv hook("KO_PLATFORM_FAIL", "file_short_write");
        // A continued write must advance the buffer and the file offset together. Starting at 100
        // instead of 0 keeps the two values apart, so mixing them up would misplace bytes.
        ASSERT_TRUE(write_at(fd, data.data(), data.size(), 100, &error));
    }
    // The first 100 bytes were never written; the gap before the data reads as zeros.
    EXPECT_EQ(Kolvane::test::read_file(path), std::string(100, '\0') + data);

    // A disk that fills up half way: the first half is there, the call fails.
    {
        Kolvane::test::ScopedEnv hook("KO_PLATFORM_FAIL", "file_write_stops");
        error = OsError{};
        EXPECT_FALSE(write_at(fd, std::string(1024, 'Z').data(), 1024, 0, &error));
        EXPECT_EQ(error.cond, Cond::no_space);
    }
    std::string expected = std::string(100, '\0') + data;
    // Of the 1024 bytes requested, 512 arrive. They cover the 100 zeros and the first 412 bytes of
    // data, so byte 512 of the file is still data[412], a 'w', and the length stays 5100.
    expected.replace(0, 512, std::string(512, 'Z'));
    EXPECT_EQ(Kolvane::test::read_file(path), expected);
    close_file(fd, nullptr);
}

TEST_F(File, WriteThroughIsVisibleAndReopenKeepsTheSameFile) {
    const std::string path = dir_ / "wt";
    OsError error{};
    const int plain = create_file(path.c_str(), false, {}, &error);
    ASSERT_GE(plain, 0);
    EXPECT_FALSE(is_write_through(plain));
    EXPECT_EQ(::fcntl(plain, F_GETFL) & O_DSYNC, 0);

    // The open descriptor says which file is meant, and the path is only the way to reach it
    // again. Both descriptors stay open side by side with different flags.
    const int forced = reopen_file(path.c_str(), plain, {.write = true, .write_through = true}, &error);
    ASSERT_GE(forced, 0);
    EXPECT_TRUE(is_write_through(forced));
    EXPECT_EQ(::fcntl(forced, F_GETFL) & O_DSYNC, O_DSYNC);
    ASSERT_TRUE(write_at(forced, "dsync", 5, 0, &error));
    EXPECT_TRUE(flush_file(forced, &error));
    char back[5];
    // The byte count is optional: null is passed when only success matters.
    ASSERT_TRUE(read_at(plain, back, 5, 0, nullptr, &error));
    EXPECT_EQ(std::string(back, 5), "dsync");

    FileIdentity a{}, b{};
    ASSERT_TRUE(file_identity(plain, &a, &error));
    ASSERT_TRUE(file_identity(forced, &b, &error));
    EXPECT_TRUE(a == b);

    // The name now leads to another file: the reopen refuses it.
    const std::string other = dir_ / "other";
    const int fd_other = create_file(other.c_str(), false, {}, &error);
    ASSERT_GE(fd_other, 0);
    ASSERT_TRUE(file_identity(fd_other, &b, &error));
    EXPECT_FALSE(a == b);
    close_file(fd_other, nullptr);
    // The rename replaces the name in one step. The old file stays alive through plain and forced,
    // so its identity cannot be reused by the new one.
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    error = OsError{};
    EXPECT_EQ(reopen_file(path.c_str(), plain, {}, &error), -1);
    // The name exists, but the file that was meant is no longer behind it, hence not_found.
    EXPECT_EQ(error.cond, Cond::not_found);

    close_file(forced, nullptr);
    close_file(plain, nullptr);
    error = OsError{};
    EXPECT_FALSE(flush_file(plain, &error));
    EXPECT_EQ(error.sys, EBADF);
    EXPECT_FALSE(is_write_through(plain));
}
