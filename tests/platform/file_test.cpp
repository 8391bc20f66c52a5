// file_test.cpp: the file calls of the platform layer that temporary files
// use: exclusive creation, removal, closing and streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file.h"

namespace fs = std::filesystem;
using namespace kolvane::plat;

namespace {

class File : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ko_file_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string dir_;
};

}  // namespace

TEST_F(File, CreateExclusiveMakesAPrivateFileNotInherited) {
    ::umask(0);
    const std::string path = dir_ + "/a";
    OsError error{};
    const int fd = create_exclusive(path.c_str(), &error);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(close_file(fd, &error));
}

TEST_F(File, CreateExclusiveRefusesEveryExistingName) {
    const std::string file = dir_ + "/file", link = dir_ + "/link", sub = dir_ + "/sub";
    const std::string target = dir_ + "/target";
    OsError error{};
    const int fd = create_exclusive(file.c_str(), &error);
    ASSERT_GE(fd, 0);
    close_file(fd, nullptr);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);  // dangling: would create target
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);

    for (const std::string& path : {file, link, sub}) {
        error = OsError{};
        EXPECT_EQ(create_exclusive(path.c_str(), &error), -1) << path;
        EXPECT_EQ(error.cond, Cond::exists) << path;
        EXPECT_EQ(error.sys, EEXIST) << path;
        EXPECT_TRUE(is_name_taken(error)) << path;
    }
    EXPECT_FALSE(fs::exists(target));

    error = OsError{};
    EXPECT_EQ(create_exclusive((dir_ + "/missing/x").c_str(), &error), -1);
    EXPECT_EQ(error.cond, Cond::not_found);
    EXPECT_FALSE(is_name_taken(error));
    EXPECT_TRUE(is_name_taken(OsError{Cond::access_denied, EACCES}));
}

TEST_F(File, RemovedNameLeavesTheOpenFileUsable) {
    const std::string path = dir_ + "/r";
    OsError error{};
    const int fd = create_exclusive(path.c_str(), &error);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(remove_file(path.c_str(), &error));
    EXPECT_FALSE(fs::exists(path));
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
    const int fd = create_exclusive((dir_ + "/s").c_str(), &error);
    ASSERT_GE(fd, 0);
    FILE* stream = open_stream(fd, "w+b", &error);
    ASSERT_NE(stream, nullptr);
    ASSERT_GE(std::fputs("data", stream), 0);
    std::fclose(stream);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with the stream
    EXPECT_EQ(fs::file_size(dir_ + "/s"), 4u);

    error = OsError{};
    EXPECT_EQ(open_stream(-1, "w+b", &error), nullptr);
    EXPECT_EQ(error.sys, EBADF);
    error = OsError{};
    EXPECT_FALSE(close_file(-1, &error));
    EXPECT_EQ(error.sys, EBADF);
}
