// attachment_release_test.cpp: what the last detach leaves of a database:
// no thread, lock owner, open file or mapping of it.
#include "engine/entry/attach/attachment_release.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/memory/memory_pool.h"
#include "common/threads/thread_support.h"
#include "engine/shared/base/engine_lock.h"
#include "engine/storage/pages/database_file.h"
#include "platform/file.h"
#include "tests/common/ipc/lock_manager_fixture.h"
#include "tests/engine/entry/attach/attach_fixture.h"

namespace Kolvane {
namespace {

using test::Dpb;

size_t entries_of(const char* directory) {
    size_t count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

// The threads of the process once any that were told to stop have gone: a
// stopped thread may still be listed for a while after its last signal, the
// longer the busier the machine.  Waits up to ten seconds for the count to
// come down to baseline.
size_t threads_after_stops(size_t baseline) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t count = entries_of("/proc/self/task");
    while (count > baseline && std::chrono::steady_clock::now() < limit) {
        THR_sleep_ms(2);
        count = entries_of("/proc/self/task");
    }
    return count;
}

// The names of the process's threads, for a failure's message.
std::string thread_names() {
    std::string names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names += (names.empty() ? "" : ", ") + name;
        }
        ::closedir(dir);
    }
    return names;
}

// Lines of /proc/self/maps that name a file of the test's root.
size_t mappings_under(const std::string& root) {
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(root) != std::string::npos)
            ++count;
    return count;
}

class AttachmentRelease : public test::AttachTest {
protected:
    // Whether a new owner gets the database lock of the file exclusively at
    // once: nobody in any process holds it.
    bool database_lock_free(const std::string& name) {
        plat::OsError error{};
        const int fd = plat::open_file(path(name).c_str(), plat::FileAccess{.write = false}, &error);
        plat::FileIdentity identity{};
        EXPECT_TRUE(plat::file_identity(fd, &identity, &error));
        plat::close_file(fd, &error);
        const std::string key(reinterpret_cast<const char*>(&identity), sizeof identity);
        test::TestOwner owner(4242, LOCK_OWNER_DATABASE);
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        const int32_t request = test::lock_key(owner.handle, key, LOCK_MODE_EXCLUSIVE, 0, local, nullptr, nullptr, 0, 0,
                                               static_cast<uint8_t>(LKT_DATABASE));
        if (request)
            LOCK_deq(request);
        return request != 0;
    }
};

TEST_F(AttachmentRelease, TheLastDetachLeavesNothingOfTheDatabase) {
    // A first round loads what the process keeps for every database.
    EngineHandle db = 0;
    ASSERT_EQ(create("a.kdb", Dpb().sysdba(), &db), 0) << status_text();
    ASSERT_EQ(detach(&db), 0);
    // A thread of that round may still be on its way out, so the count after
    // the detaches may come out below this one, never above it.
    const size_t threads = entries_of("/proc/self/task");
    const size_t files = entries_of("/proc/self/fd");
    const size_t maps = mappings_under(root());

    EngineHandle first = 0, second = 0;
    ASSERT_EQ(attach("a.kdb", Dpb().sysdba(), &first), 0) << status_text();
    ASSERT_EQ(attach("a.kdb", Dpb().alice(), &second), 0) << status_text();
    EXPECT_GT(entries_of("/proc/self/task"), threads) << "the cache writer and the collector run";
    EXPECT_GT(entries_of("/proc/self/fd"), files);
    EXPECT_FALSE(database_lock_free("a.kdb"));
    ASSERT_EQ(detach(&first), 0);
    EXPECT_NE(ENG_first_database(), nullptr) << "one attachment is left";
    ASSERT_EQ(detach(&second), 0);
    EXPECT_EQ(ENG_first_database(), nullptr);
    EXPECT_LE(threads_after_stops(threads), threads) << thread_names();
    EXPECT_EQ(entries_of("/proc/self/fd"), files);
    EXPECT_EQ(mappings_under(root()), maps);
    EXPECT_TRUE(database_lock_free("a.kdb"));

    // An attach that fails once the file is open and its threads run
    // leaves nothing either.
    EXPECT_EQ(attach("a.kdb", Dpb().sysdba().text(qel_dpb_lc_ctype, "OCTETS"), &db), qel_bad_dpb_content);
    EXPECT_EQ(ENG_first_database(), nullptr);
    EXPECT_LE(threads_after_stops(threads), threads) << thread_names();
    EXPECT_EQ(entries_of("/proc/self/fd"), files);
    EXPECT_TRUE(database_lock_free("a.kdb"));
}

// The files of a dropped database: each deleted when the access rule allows
// it; one outside the rule is kept, one that cannot be deleted is logged,
// and the answer tells whether every file went.
TEST_F(AttachmentRelease, DeletingADatabasesFilesKeepsThoseOutsideTheRule) {
    std::filesystem::create_directory(path("inside"));
    for (const char* name : {"inside/a.kdb", "b.kdb"}) {
        EngineHandle db = 0;
        ASSERT_EQ(create(path(name), Dpb().sysdba(), &db), 0) << status_text();
        ASSERT_EQ(detach(&db), 0);
    }
    configure("DatabaseAccess = Restrict " + path("inside") + "\n");
    // Two chains of one file each, as a drop holds them.
    struct Chain {
        DatabaseRecord record;
        explicit Chain(const std::string& name) {
            record.permanent_pool = MEM_create_pool(0, &record.current_memory, &record.peak_memory);
            DBIO_open_file(&record, name.c_str(), 0);
        }
        ~Chain() { MEM_delete_pool(record.permanent_pool); }
    };
    Chain outside(path("b.kdb"));
    EXPECT_FALSE(ENG_delete_database_files(nullptr, outside.record.file));
    EXPECT_TRUE(std::filesystem::exists(path("b.kdb")));
    Chain inside(path("inside/a.kdb"));
    EXPECT_TRUE(ENG_delete_database_files(nullptr, inside.record.file));
    EXPECT_FALSE(std::filesystem::exists(path("inside/a.kdb")));
    // A name that cannot be unlinked (a directory now) is logged.
    std::filesystem::create_directories(path("inside/a.kdb/x"));
    EXPECT_FALSE(ENG_delete_database_files(nullptr, inside.record.file));
    const std::string log = test::read_file(path("kolvane.log"));
    EXPECT_NE(log.find("Error while trying to delete file"), std::string::npos) << log;
    EXPECT_NE(log.find(path("inside/a.kdb")), std::string::npos) << log;
}

}  // namespace
}  // namespace Kolvane
