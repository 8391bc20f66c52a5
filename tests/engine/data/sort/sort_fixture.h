// sort_fixture.h: what the sort tests share: a scratch directory that is the
// only temporary directory (configured and in QUORVALEX_TMP), settings of
// the work space per test, the thread's status vector cleared, and the check
// that nothing is left in the directory or open into it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/data/sort/sort_scratch_file.h"
#include "engine/data/sort/sort_temp_space.h"
#include "engine/data/sort/sort_work_space.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/common/config/config_root_fixture.h"
#include "tests/support/scratch.h"

namespace Kolvane::test {

// Descriptors of this process open on files in directory (unnamed files
// included: they show as "<directory>/#<inode> (deleted)").
inline int open_files_in(const std::string& directory) {
    int count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(directory, 0) == 0)
            ++count;
    }
    return count;
}

inline size_t names_in(const std::string& directory) {
    size_t count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(directory, ignored); it != std::filesystem::directory_iterator();
         ++it)
        ++count;
    return count;
}

inline void clear_thread_status() {
    QEL_STATUS* vector = ERRS_status_vector();
    vector[0] = 1;
    vector[1] = 0;
    vector[2] = 0;
}

class SortScratchTest : public testing::Test {
protected:
    void SetUp() override {
        env_.set("QUORVALEX_TMP", dir_.str());
        configure("");
        clear_thread_status();
    }

    void TearDown() override {
        EXPECT_EQ(names_in(dir_.str()), 0u) << "a scratch file was left by name";
        EXPECT_EQ(open_files_in(dir_.str()), 0) << "a scratch file was left open";
        EXPECT_EQ(SWS_memory_in_use(), 0);
        SORTER_set_transfer_for_tests(nullptr);
        SORTER_set_unnamed_files_for_tests(true);
        SORTER_reset_temp_directories_for_tests();
        SWS_reset_settings_for_tests();
    }

    // The scratch directory (with the limit given, none when empty) and
    // further configuration lines.
    void configure(const std::string& lines, const std::string& limit = "") {
        root_.configure("TempDirectories = " + dir_.str() + (limit.empty() ? "" : " " + limit) + "\n" + lines);
        SORTER_reset_temp_directories_for_tests();
        SWS_reset_settings_for_tests();
    }

    const std::string& scratch() const { return dir_.str(); }

    ConfigRoot root_;
    ScratchDir dir_{"sort"};
    ScopedEnv env_;
};

}  // namespace Kolvane::test
