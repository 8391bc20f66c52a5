// shm_test.cpp: named areas (new, live, "existing is a failure", stale ones
// set up anew) and the data files of growing regions (mode, links, growth
// seen through a second view, folders made private, disk space reserved and
// a growth past the file size limit refused).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/object_file.h"
#include "platform/shm.h"
#include "tests/platform/shared_objects_fixture.h"

using namespace Kolvane::plat;
using ko_shm_test::fork_child;
using ko_shm_test::StepPipe;
using ko_shm_test::wait_child;

namespace {

class ShmTest : public testing::Test {
protected:
    ko_shm_test::TempRoots roots_;
};

unsigned mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Bytes of disk the file holds (a sparse file holds less than its size).
int64_t allocated_bytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

TEST_F(ShmTest, NamedAreaIsSharedWhileLiveAndNewWhenStale) {
    SharedArea area;
    bool existed = true;
    ASSERT_TRUE(area.open("ipc", 100, ObjectOpen::create_new, &existed, nullptr));
    EXPECT_FALSE(existed);
    EXPECT_GE(area.length(), 100u);  // whole pages
    EXPECT_EQ(mode_of(object_file_path("area", "ipc", nullptr)), 0660u);
    std::strcpy(static_cast<char*>(area.view()), "hello");

    // Another opener sees the same bytes; "existing is a failure" refuses.
    SharedArea second;
    ASSERT_TRUE(second.open("ipc", 0, ObjectOpen::open_existing, &existed, nullptr));
    EXPECT_TRUE(existed);
    EXPECT_STREQ(static_cast<const char*>(second.view()), "hello");
    SharedArea third;
    OsError error;
    EXPECT_FALSE(third.open("ipc", 100, ObjectOpen::create_new, &existed, &error));
    EXPECT_EQ(error.cond, Cond::exists);
    EXPECT_FALSE(third.open("ipc", 1 << 20, ObjectOpen::create_or_open, &existed, &error));  // longer than it is
    EXPECT_EQ(error.cond, Cond::invalid);
    second.close();
    area.close();
    EXPECT_FALSE(third.open("ipc", 0, ObjectOpen::open_existing, &existed, &error));
    EXPECT_EQ(error.cond, Cond::not_found);

    // A holder killed while it had the area open leaves a stale file.
    StepPipe steps;
    const pid_t child = fork_child([&] {
        SharedArea mine;
        if (!mine.open("ipc", 100, ObjectOpen::create_new, nullptr, nullptr))
            return 1;
        std::strcpy(static_cast<char*>(mine.view()), "stale");
        steps.tell_parent('r');
        ::pause();
        return 0;
    });
    ASSERT_EQ(steps.from_child(), 'r');
    ko_shm_test::kill_child(child);
    ASSERT_TRUE(area.open("ipc", 100, ObjectOpen::create_new, &existed, nullptr));
    EXPECT_FALSE(existed);
    EXPECT_EQ(static_cast<const char*>(area.view())[0], '\0');
}

TEST_F(ShmTest, RegionFileGrowsAndEveryViewSeesTheBytes) {
    const std::string folder = roots_.lock() + "deep/er";
    ASSERT_TRUE(ensure_region_directory(folder, nullptr));
    EXPECT_EQ(mode_of(roots_.lock()), 0770u);
    EXPECT_EQ(mode_of(folder), 0770u);

    const std::string path = folder + "/table.lck";
    RegionFile file;
    bool created = false;
    ASSERT_TRUE(file.open(path, &created, nullptr));
    EXPECT_TRUE(created);
    EXPECT_EQ(mode_of(path), 0660u);
    EXPECT_EQ(file.size(nullptr), 0);

    auto* view = static_cast<char*>(file.map(4096, nullptr));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(file.size(nullptr), 4096);  // extended to the view
    std::strcpy(view, "first");
    ASSERT_TRUE(file.set_length(3 * 4096, nullptr));
    auto* grown = static_cast<char*>(file.map(3 * 4096, nullptr));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "first");
    std::strcpy(grown + 2 * 4096, "tail");
    EXPECT_TRUE(flush_view(grown, 3 * 4096, nullptr));
    unmap_view(view, 4096);

    RegionFile again;
    ASSERT_TRUE(again.open(path, &created, nullptr));
    EXPECT_FALSE(created);
    auto* other = static_cast<char*>(again.map(3 * 4096, nullptr));
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other + 2 * 4096, "tail");
    unmap_view(other, 3 * 4096);
    unmap_view(grown, 3 * 4096);
}

TEST_F(ShmTest, RegionFileRefusesLinksAndOtherFiles) {
    ASSERT_TRUE(ensure_region_directory(roots_.lock(), nullptr));
    const std::string target = roots_.dir() + "/elsewhere";
    const std::string link = roots_.lock() + "linked.lck";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    RegionFile file;
    OsError error;
    EXPECT_FALSE(file.open(link, nullptr, &error));
    EXPECT_EQ(error.cond, Cond::invalid);
    EXPECT_FALSE(std::filesystem::exists(target));

    // A file where a folder should be.
    const std::string blocker = roots_.lock() + "blocker";
    { RegionFile plain; ASSERT_TRUE(plain.open(blocker, nullptr, nullptr)); }
    EXPECT_FALSE(ensure_region_directory(blocker + "/sub", &error));
    EXPECT_EQ(error.cond, Cond::invalid);
}

// A file whose pages are shared must own its disk space: a sparse end would
// meet a full disk as SIGBUS at the first write to a mapped page.  Both the
// posix_fallocate way and the zero-writing one that stands in for it.
TEST_F(ShmTest, GrowthReservesTheDiskSpaceOfEveryByte) {
    ASSERT_TRUE(ensure_region_directory(roots_.lock(), nullptr));
    for (const char* hook : {"", "file_no_fallocate"}) {
        SCOPED_TRACE(hook);
        ::setenv("KO_PLATFORM_FAIL", hook, 1);
        const std::string path = roots_.lock() + "reserved" + hook;
        RegionFile file;
        ASSERT_TRUE(file.open(path, nullptr, nullptr));
        auto* view = static_cast<char*>(file.map(4096, nullptr));
        ASSERT_NE(view, nullptr);
        std::strcpy(view, "kept");
        ASSERT_TRUE(flush_view(view, 4096, nullptr));
        constexpr int64_t kGrown = 1 << 20;
        ASSERT_TRUE(file.set_length(kGrown, nullptr));
        EXPECT_EQ(file.size(nullptr), kGrown);
        EXPECT_GE(allocated_bytes(path), kGrown);
        EXPECT_STREQ(view, "kept");  // what was there before stays
        unmap_view(view, 4096);
        ASSERT_TRUE(file.set_length(8192, nullptr));  // shorter is only cut
        EXPECT_EQ(file.size(nullptr), 8192);

        const std::string name = std::string("area") + hook;
        SharedArea area;
        ASSERT_TRUE(area.open(name.c_str(), 64 * 1024, ObjectOpen::create_new, nullptr, nullptr));
        EXPECT_GE(allocated_bytes(object_file_path("area", name.c_str(), nullptr)), 64 * 1024);
    }
    ::unsetenv("KO_PLATFORM_FAIL");
}

// A disk that cannot hold the growth fails it with the error and leaves the
// file as it was; the process goes on.  The file size limit stands in for a
// full disk, in a child so that the limit ends with it.
TEST_F(ShmTest, GrowthPastTheSpaceAvailableFailsAndLeavesTheFile) {
    ASSERT_TRUE(ensure_region_directory(roots_.lock(), nullptr));
    const std::string path = roots_.lock() + "limited.lck";
    const pid_t child = fork_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);  // the limit answers EFBIG instead of a signal
        const rlimit limit{256 * 1024, 256 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        RegionFile file;
        if (!file.open(path, nullptr, nullptr))
            return 11;
        auto* view = static_cast<char*>(file.map(4096, nullptr));
        if (!view)
            return 12;
        OsError error;
        if (file.set_length(1 << 20, &error) || error.cond != Cond::no_space)
            return 13;
        if (file.size(nullptr) != 4096)
            return 14;
        if (file.map(1 << 20, &error) || error.cond != Cond::no_space)
            return 15;
        std::strcpy(view, "still here");  // the old view is sound
        SharedArea area;
        if (area.open("too-big", 1 << 20, ObjectOpen::create_new, nullptr, &error) || error.cond != Cond::no_space)
            return 16;
        // A hooked failure of the reservation is reported the same way.
        ::setenv("KO_PLATFORM_FAIL", "file_reserve", 1);
        if (file.set_length(8192, &error) || error.cond != Cond::no_space || file.size(nullptr) != 4096)
            return 17;
        unmap_view(view, 4096);
        return 0;
    });
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_FALSE(std::filesystem::exists(object_file_path("area", "too-big", nullptr)));
}

TEST_F(ShmTest, FailureHooks) {
    ASSERT_TRUE(ensure_region_directory(roots_.lock(), nullptr));
    RegionFile file;
    ASSERT_TRUE(file.open(roots_.lock() + "f", nullptr, nullptr));
    ::setenv("KO_PLATFORM_FAIL", "region_map,region_set_length,area_open", 1);
    OsError error;
    EXPECT_EQ(file.map(4096, &error), nullptr);
    EXPECT_EQ(error.cond, Cond::access_denied);
    EXPECT_FALSE(file.set_length(10, &error));
    SharedArea area;
    EXPECT_FALSE(area.open("a", 8, ObjectOpen::create_or_open, nullptr, &error));
    ::setenv("KO_PLATFORM_FAIL", "region_open", 1);
    RegionFile other;
    EXPECT_FALSE(other.open(roots_.lock() + "g", nullptr, &error));
    ::unsetenv("KO_PLATFORM_FAIL");
}

}  // namespace
