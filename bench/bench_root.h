// bench_root.h: what a benchmark run keeps on disk: a fresh directory of its
// own, removed with everything in it at the end, and a private installation
// root in one (KOLVANE, KOLVANE_LOCK and KO_PLATFORM_DIR point into it), so
// that shared tables made by the run never meet those of a server or another
// run.
#pragma once

// Benchmarks do not use the test helpers (tests/support/): a run has no test
// to fail, reads nothing back from its files and only ever sets variables,
// so these two classes hold just that.

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/config/config.h"
#include "common/config/directories.h"

namespace Kolvane::bench {

// A fresh directory "/tmp/ko_<tag>_XXXXXX" (mkdtemp: mode 0700, a name no
// one else has), removed with what it holds when the object goes.  A run
// cannot go on without it, so a failing mkdtemp ends the process.
class BenchDirectory {
public:
    explicit BenchDirectory(const std::string& tag) {
        std::string pattern = "/tmp/ko_" + tag + "_XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            perror(("mkdtemp " + pattern).c_str());
            abort();
        }
        path_ = pattern + "/";
    }
    ~BenchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    BenchDirectory(const BenchDirectory&) = delete;
    BenchDirectory& operator=(const BenchDirectory&) = delete;

    // The directory, ending with "/".
    const std::string& path() const { return path_; }

    // Makes the file `name` in the directory hold exactly text.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream out(path_ + name, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

private:
    std::string path_;
};

class BenchRoot {
public:
    // detach ends what the run mapped (its shared table) before the
    // directory goes.
    BenchRoot(const std::string& tag, void (*detach)()) : directory_(tag), detach_(detach) {
        set_variable("KOLVANE", directory_.path());
        set_variable("KOLVANE_LOCK", directory_.path());
        set_variable("KO_PLATFORM_DIR", directory_.path() + "platform");
        CONF_set_file_optional(true);
        // A run reads a configuration of its own, never the one the build
        // installs beside bin/ (which keeps databases in its data folder).
        directory_.write("kolvane.conf", "RootDirectory = " + directory_.path() + "\n");
        CONF_reload_for_tests((directory_.path() + "kolvane.conf").c_str());
        Kolvane::DIR_reset_for_tests();
    }
    // The variables go back to what they were (or unset again), then the
    // directory is removed.
    ~BenchRoot() {
        if (detach_)
            detach_();
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    // The directory, ending with "/".
    const std::string& directory() const { return directory_.path(); }
    const BenchDirectory& files() const { return directory_; }

    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;

private:
    void set_variable(const char* name, const std::string& value) {
        const char* old = ::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

    BenchDirectory directory_;  // removed last
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    void (*detach_)();
};

}  // namespace Kolvane::bench
