// lock_manager_fixture.h: a fresh lock directory, platform root and
// configuration per test (so lock tables never meet between tests), owners
// that release themselves, and small helpers over the lock manager entries.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/ipc/lock_manager.h"
#include "common/ipc/lock_table.h"
#include "tests/common/config/config_root_fixture.h"

namespace Kolvane::test {

// The root of a test: KOLVANE, KOLVANE_LOCK and KO_PLATFORM_DIR in one fresh
// directory, kolvane.conf with the given lines.  The table is unmapped
// before the directory goes.
class LockRoot {
public:
    explicit LockRoot(const std::string& lines = std::string()) : root_(lines) {
        ::setenv("KOLVANE_LOCK", root_.path().c_str(), 1);
        Kolvane::DIR_reset_for_tests();
    }
    ~LockRoot() { Kolvane::LOCK_unmap_table(); }
    LockRoot(const LockRoot&) = delete;
    LockRoot& operator=(const LockRoot&) = delete;

    ConfigRoot& config() { return root_; }
    std::string conf_file() const { return root_.path() + "kolvane.conf"; }

private:
    ConfigRoot root_;
};

// An owner registered for the test's life.
class TestOwner {
public:
    explicit TestOwner(int32_t id, uint8_t type = Kolvane::LOCK_OWNER_ATTACHMENT) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        EXPECT_EQ(Kolvane::LOCK_register_owner(status, true, id, type, &handle), 0) << status[1];
        EXPECT_NE(handle, 0);
    }
    ~TestOwner() {
        if (handle)
            Kolvane::LOCK_release_owner(nullptr, &handle);
    }
    TestOwner(const TestOwner&) = delete;
    TestOwner& operator=(const TestOwner&) = delete;
    int32_t handle = 0;
};

inline int32_t lock_key(int32_t owner, const std::string& key, uint8_t mode, int16_t wait, QEL_STATUS* status,
                        Kolvane::LockBlockingRoutine routine = nullptr, void* argument = nullptr, int32_t data = 0,
                        int32_t parent = 0, uint8_t series = Kolvane::LOCK_SERIES_PAGE) {
    return Kolvane::LOCK_enqueue(0, parent, series, reinterpret_cast<const uint8_t*>(key.data()),
                                 static_cast<unsigned>(key.size()), mode, routine, argument, data, wait, status, owner);
}

inline Kolvane::LockHeader* table_header() {
    return static_cast<Kolvane::LockHeader*>(Kolvane::LOCK_table_base_for_tests());
}

// A header word read while other threads or processes may change it: from
// a copy taken under the table mutex, as the lock manager changes them.
inline uint32_t header_word(uint32_t Kolvane::LockHeader::*field) {
    return Kolvane::LOCK_header_copy_for_tests().*field;
}

// Polls a condition every 10 ms until it holds or the time is up.
inline bool eventually(const std::function<bool()>& condition, int timeout_ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace Kolvane::test
