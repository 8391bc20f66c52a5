// shared_region_test.cpp: mapping shared regions from several processes:
// the race to initialise a new region, a stale file left by a killed process,
// growth followed by another process, growth the disk cannot hold, readers
// without an initialisation routine, truncation by the last holder, failures
// named by their call, and the names of the region's objects.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/process/shared_region.h"
#include "platform/object_file.h"
#include "tests/common/process/shm_fixture.h"

using namespace Kolvane;
using ko_shm_test::fork_child;
using ko_shm_test::StepPipe;
using ko_shm_test::wait_child;

namespace {

constexpr const char* region_format = "%s.tst";
constexpr uint32_t contents_magic = 0x4B52474E;

// What the test regions hold at their start.
struct Contents {
    uint32_t initialisations;
    uint32_t magic;
    uint32_t length_at_init;
    char marker[16];
};

struct InitRecord {
    bool called = false;
    bool initialiser = false;
    bool was_empty = false;
    int delay_ms = 0;
};

void init_contents(void* argument, SharedRegion* region, bool initialiser) {
    auto* record = static_cast<InitRecord*>(argument);
    record->called = true;
    record->initialiser = initialiser;
    auto* contents = static_cast<Contents*>(region->view);
    if (!initialiser)
        return;
    record->was_empty = contents->magic == 0 && contents->marker[0] == '\0';
    if (record->delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(record->delay_ms));
    contents->initialisations += 1;
    contents->length_at_init = static_cast<uint32_t>(region->length);
    contents->magic = contents_magic;
}

class SharedRegionTest : public ko_shm_test::CommonRootTest {
protected:
    std::string file() const { return roots_.lock() + "testhost.tst"; }
    int64_t file_size() const {
        struct stat st;
        return ::stat(file().c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
};

TEST_F(SharedRegionTest, TwoProcessesRaceToMapANewRegion) {
    StepPipe first, second;
    auto racer = [](StepPipe& steps, int64_t length) {
        return [&steps, length] {
            if (steps.from_parent() != 'g')
                return 50;
            InitRecord record;
            record.delay_ms = 100;  // keeps the other racer waiting on the event
            QEL_STATUS status[QEL_STATUS_LENGTH] = {};
            SharedRegion region{};
            auto* contents = static_cast<Contents*>(
                SYNC_map_shared_file(status, region_format, init_contents, &record, length, &region));
            if (!contents)
                return 51;
            int code = record.initialiser ? 1 : 2;
            if (contents->magic != contents_magic || contents->initialisations != 1)
                code += 10;
            // Everyone maps the initialiser's length, which the header carries.
            if (region.length != contents->length_at_init || region.header->length != contents->length_at_init)
                code += 20;
            steps.tell_parent('m');
            if (steps.from_parent() != 'q')
                code += 40;
            SYNC_unmap_shared_file(status, &region, 0);
            return code;
        };
    };
    const pid_t a = fork_child(racer(first, 8192));
    const pid_t b = fork_child(racer(second, 3 * 4096));
    first.tell_child('g');
    second.tell_child('g');
    ASSERT_EQ(first.from_child(), 'm');
    ASSERT_EQ(second.from_child(), 'm');

    // A third process joins while both hold it: it waits for nothing and
    // sees the one initialisation.
    InitRecord record;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SharedRegion region{};
    auto* contents =
        static_cast<Contents*>(SYNC_map_shared_file(status, region_format, init_contents, &record, 100, &region));
    ASSERT_NE(contents, nullptr);
    EXPECT_TRUE(record.called);
    EXPECT_FALSE(record.initialiser);
    EXPECT_EQ(contents->initialisations, 1u);
    EXPECT_EQ(region.length, contents->length_at_init);
    EXPECT_TRUE(region.length == 8192 || region.length == 3 * 4096);
    EXPECT_EQ(file_size(), static_cast<int64_t>(region.length));

    first.tell_child('q');
    second.tell_child('q');
    const int code_a = wait_child(a);
    const int code_b = wait_child(b);
    EXPECT_TRUE((code_a == 1 && code_b == 2) || (code_a == 2 && code_b == 1)) << code_a << " " << code_b;
    SYNC_unmap_shared_file(status, &region, 0);
}

TEST_F(SharedRegionTest, StaleFileOfAKilledProcessIsInitialisedAnew) {
    StepPipe steps;
    const pid_t child = fork_child([&] {
        InitRecord record;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        SharedRegion region{};
        auto* contents =
            static_cast<Contents*>(SYNC_map_shared_file(status, region_format, init_contents, &record, 4096, &region));
        if (!contents || !record.initialiser)
            return 1;
        std::strcpy(contents->marker, "old run");
        Kolvane::plat::flush_view(region.view, region.length, nullptr);
        steps.tell_parent('r');
        ::pause();
        return 0;
    });
    ASSERT_EQ(steps.from_child(), 'r');
    ko_shm_test::kill_child(child);
    EXPECT_EQ(file_size(), 4096);

    InitRecord record;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SharedRegion region{};
    auto* contents =
        static_cast<Contents*>(SYNC_map_shared_file(status, region_format, init_contents, &record, 8192, &region));
    ASSERT_NE(contents, nullptr);
    EXPECT_TRUE(record.initialiser);
    EXPECT_TRUE(record.was_empty);  // truncated before the routine ran
    EXPECT_STREQ(contents->marker, "");
    EXPECT_EQ(contents->initialisations, 1u);
    EXPECT_EQ(region.length, 8192u);
    EXPECT_EQ(file_size(), 8192);
    SYNC_unmap_shared_file(status, &region, 0);
}

TEST_F(SharedRegionTest, AnotherProcessFollowsTwoGrowths) {
    InitRecord record;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SharedRegion region{};
    ASSERT_NE(SYNC_map_shared_file(status, region_format, init_contents, &record, 4096, &region), nullptr);
    EXPECT_TRUE(record.initialiser);
    EXPECT_EQ(region.sequence, 0u);

    const pid_t child = fork_child([] {
        InitRecord mine;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        SharedRegion region{};
        if (!SYNC_map_shared_file(status, region_format, init_contents, &mine, 0, &region) || mine.initialiser)
            return 1;
        if (region.length != 4096)
            return 2;
        auto* view = static_cast<char*>(SYNC_remap_shared_file(status, &region, 8192, true));
        if (!view)
            return 3;
        std::strcpy(view + 4096, "second");
        view = static_cast<char*>(SYNC_remap_shared_file(status, &region, 16384, true));
        if (!view || region.sequence != 2 || std::strcmp(view + 4096, "second") != 0)
            return 4;
        std::strcpy(view + 12288, "third");
        SYNC_unmap_shared_file(status, &region, 0);
        return 0;
    });
    ASSERT_EQ(wait_child(child), 0);

    EXPECT_EQ(region.header->length, 16384u);
    EXPECT_EQ(region.header->sequence, 2u);
    auto* view = static_cast<char*>(SYNC_follow_shared_file(status, &region));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(region.length, 16384u);
    EXPECT_EQ(region.sequence, 2u);
    EXPECT_STREQ(view + 4096, "second");
    EXPECT_STREQ(view + 12288, "third");
    EXPECT_EQ(static_cast<Contents*>(region.view)->magic, contents_magic);
    // Nothing moved since: the same view comes back.
    EXPECT_EQ(SYNC_follow_shared_file(status, &region), view);
    SYNC_unmap_shared_file(status, &region, 0);
}

// A growth the disk cannot hold is refused as a failed "SetFilePointer" and
// the region stays as it was, in use: no fault at a first write to a page
// the disk never had.  The file size limit of a child stands in for a full
// disk; the hook for the reservation stands in for ENOSPC itself.
TEST_F(SharedRegionTest, GrowthTheDiskCannotHoldFailsAndKeepsTheRegion) {
    const pid_t child = fork_child([] {
        ::signal(SIGXFSZ, SIG_IGN);  // the limit answers EFBIG instead of a signal
        const rlimit limit{256 * 1024, 256 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 10;
        InitRecord mine;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        SharedRegion region{};
        auto* view =
            static_cast<Contents*>(SYNC_map_shared_file(status, region_format, init_contents, &mine, 4096, &region));
        if (!view)
            return 11;
        struct Case {
            const char* hook;
            int64_t length;
            int error;
        };
        for (const Case& c : {Case{"", 1 << 20, EFBIG}, Case{"file_reserve", 8192, ENOSPC}}) {
            ::setenv("KO_PLATFORM_FAIL", c.hook, 1);
            if (SYNC_remap_shared_file(status, &region, c.length, true))
                return 12;
            ::unsetenv("KO_PLATFORM_FAIL");
            if (status[1] != qel_sys_request ||
                std::strcmp(reinterpret_cast<const char*>(status[3]), "SetFilePointer") != 0 || status[5] != c.error)
                return 13;
            if (region.view != view || region.length != 4096 || region.header->length != 4096 ||
                region.header->sequence != 0 || region.file.size(nullptr) != 4096)
                return 14;
            std::strcpy(view->marker, "still mapped");
        }
        // A region that cannot be made at all fails at its first object.
        ::setenv("KO_PLATFORM_FAIL", "file_reserve", 1);
        SharedRegion other{};
        if (SYNC_map_shared_file(status, "%s.other", init_contents, &mine, 4096, &other) || status[5] != ENOSPC ||
            other.view)
            return 15;
        ::unsetenv("KO_PLATFORM_FAIL");
        SYNC_unmap_shared_file(status, &region, 0);
        return 0;
    });
    EXPECT_EQ(wait_child(child), 0);
}

TEST_F(SharedRegionTest, ReaderWithoutRoutineMapsOnlyAnExistingRegion) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SharedRegion region{};
    EXPECT_EQ(SYNC_map_shared_file(status, region_format, nullptr, nullptr, 4096, &region), nullptr);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], qel_unavailable);
    EXPECT_EQ(status[2], 0);
    EXPECT_EQ(region.init_event, nullptr);
    // The event it made new is gone again, so a writer still initialises.
    EXPECT_FALSE(std::filesystem::exists(Kolvane::plat::object_file_path("event", "testhost.tst_event", nullptr)));

    InitRecord record;
    SharedRegion writer{};
    ASSERT_NE(SYNC_map_shared_file(status, region_format, init_contents, &record, 4096, &writer), nullptr);
    EXPECT_TRUE(record.initialiser);
    auto* contents = static_cast<Contents*>(SYNC_map_shared_file(status, region_format, nullptr, nullptr, 0, &region));
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(contents->magic, contents_magic);
    EXPECT_EQ(region.length, 4096u);
    SYNC_unmap_shared_file(status, &region, 0);
    SYNC_unmap_shared_file(status, &writer, 0);
}

TEST_F(SharedRegionTest, TruncatedOnlyByTheLastHolder) {
    InitRecord record;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SharedRegion region{};
    ASSERT_NE(SYNC_map_shared_file(status, region_format, init_contents, &record, 4096, &region), nullptr);
    StepPipe steps;
    const pid_t child = fork_child([&] {
        InitRecord mine;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        SharedRegion other{};
        if (!SYNC_map_shared_file(status, region_format, init_contents, &mine, 0, &other))
            return 1;
        steps.tell_parent('m');
        if (steps.from_parent() != 'q')
            return 2;
        SYNC_unmap_shared_file(status, &other, SYNC_unmap_truncate);
        return 0;
    });
    ASSERT_EQ(steps.from_child(), 'm');
    SYNC_unmap_shared_file(status, &region, SYNC_unmap_truncate);
    EXPECT_EQ(region.view, nullptr);
    EXPECT_EQ(file_size(), 4096);  // the child still has it open
    steps.tell_child('q');
    ASSERT_EQ(wait_child(child), 0);
    EXPECT_EQ(file_size(), 0);  // the child was the last
}

TEST_F(SharedRegionTest, FilesAndFoldersArePrivate) {
    InitRecord record;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SharedRegion region{};
    ASSERT_NE(SYNC_map_shared_file(status, region_format, init_contents, &record, 4096, &region), nullptr);
    struct stat st;
    ASSERT_EQ(::stat(roots_.lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_STREQ(region.file_name, file().c_str());
    EXPECT_STREQ(region.name, "testhost.tst");
    SYNC_unmap_shared_file(status, &region, 0);

    // A link planted in the file's place is not followed.
    const std::string target = roots_.dir() + "/planted";
    const std::string link = roots_.lock() + "testhost.lnk";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(SYNC_map_shared_file(status, "%s.lnk", init_contents, &record, 4096, &region), nullptr);
    EXPECT_EQ(status[1], qel_sys_request);
    EXPECT_STREQ(reinterpret_cast<const char*>(status[3]), "CreateFile");
    EXPECT_EQ(status[5], ELOOP);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SharedRegionTest, FailuresNameTheirCall) {
    struct Case {
        const char* hook;
        const char* call;
    };
    const Case cases[] = {
        {"region_open", "CreateFile"},
        {"sync_create", "CreateEvent"},
        {"area_open", "CreateFileMapping"},
        {"region_map", "CreateFileMapping"},
    };
    for (const Case& c : cases) {
        ::setenv("KO_PLATFORM_FAIL", c.hook, 1);
        InitRecord record;
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        SharedRegion region{};
        EXPECT_EQ(SYNC_map_shared_file(status, region_format, init_contents, &record, 4096, &region), nullptr)
            << c.hook;
        EXPECT_EQ(status[0], 1);
        EXPECT_EQ(status[1], qel_sys_request) << c.hook;
        EXPECT_EQ(status[2], STATUS_ARG_STRING);
        EXPECT_STREQ(reinterpret_cast<const char*>(status[3]), c.call) << c.hook;
        EXPECT_EQ(status[4], STATUS_ARG_WIN32);
        EXPECT_EQ(status[5], EACCES);
        EXPECT_EQ(status[6], 0);
        EXPECT_EQ(region.view, nullptr);
        EXPECT_EQ(region.init_event, nullptr);
        EXPECT_FALSE(region.file.is_open());
        ::unsetenv("KO_PLATFORM_FAIL");
    }
    // Nothing was left behind: the region is made normally afterwards.
    InitRecord record;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    SharedRegion region{};
    ASSERT_NE(SYNC_map_shared_file(status, region_format, init_contents, &record, 4096, &region), nullptr);
    EXPECT_TRUE(record.initialiser);
    SYNC_unmap_shared_file(status, &region, 0);
}

TEST_F(SharedRegionTest, ObjectAndFileNames) {
    struct Case {
        const char* format;
        const char* suffix;
        const char* name;
    };
    const Case cases[] = {
        {"%s.lck", "_event", "testhost.lck_event"},
        {"/var/x:%s\\y", "_mutex", "_var_x_testhost_y_mutex"},
        {"100%% %s", nullptr, "100% testhost"},
        {"%d-%s", "_event3", "%d-testhost_event3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SYNC_object_name(c.format, c.suffix), c.name) << c.format;
    EXPECT_EQ(SYNC_region_file_name("%s.evn"), roots_.lock() + "testhost.evn");
    EXPECT_EQ(SYNC_region_file_name("/abs/%s.lck"), "/abs/testhost.lck");
}

TEST_F(SharedRegionTest, OsCallStatus) {
    QEL_STATUS status[QEL_STATUS_LENGTH];
    SYNC_os_call_status(status, "WaitForSingleObject", ETIMEDOUT);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 335544373);
    EXPECT_EQ(status[2], STATUS_ARG_STRING);
    EXPECT_STREQ(reinterpret_cast<const char*>(status[3]), "WaitForSingleObject");
    EXPECT_EQ(status[4], 17);
    EXPECT_EQ(status[5], ETIMEDOUT);
    EXPECT_EQ(status[6], 0);
}

}  // namespace
