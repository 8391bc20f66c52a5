// config_root_fixture.h: a fresh installation root per test: a temporary
// directory that holds kolvane.conf (its RootDirectory pointing back at the
// directory), the server log and the legacy file, with KOLVANE and
// KO_PLATFORM_DIR pointed into it.  Shared by the test programs of several
// folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/directories.h"

namespace kotest {

class ConfigRoot {
public:
    // Makes the root and reads a configuration of the given lines (each ends
    // with a newline) with RootDirectory set to the root.
    explicit ConfigRoot(const std::string& lines = std::string()) {
        char name[] = "/tmp/ko_root_XXXXXX";
        if (!::mkdtemp(name))
            ADD_FAILURE() << "mkdtemp failed";
        dir_ = name;
        path_ = dir_.string() + "/";
        for (const char* variable : {"KOLVANE", "KO_PLATFORM_DIR", "KOLVANE_LOCK", "KOLVANE_MSG"}) {
            const char* value = std::getenv(variable);
            saved_.push_back({variable, value ? std::optional<std::string>(value) : std::nullopt});
        }
        ::setenv("KOLVANE", path_.c_str(), 1);
        ::setenv("KO_PLATFORM_DIR", (path_ + "platform").c_str(), 1);
        ::unsetenv("KOLVANE_LOCK");
        ::unsetenv("KOLVANE_MSG");
        CONF_set_file_optional(true);
        Kolvane::DIR_reset_for_tests();
        configure(lines);
    }

    ~ConfigRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        for (const auto& [variable, value] : saved_) {
            if (value)
                ::setenv(variable.c_str(), value->c_str(), 1);
            else
                ::unsetenv(variable.c_str());
        }
        Kolvane::DIR_reset_for_tests();
    }

    ConfigRoot(const ConfigRoot&) = delete;
    ConfigRoot& operator=(const ConfigRoot&) = delete;

    // Rewrites kolvane.conf with the lines (RootDirectory first) and reads it.
    void configure(const std::string& lines) {
        write("kolvane.conf", "RootDirectory = " + path_ + "\n" + lines);
        CONF_reload_for_tests((path_ + "kolvane.conf").c_str());
    }

    // The root, ending with "/".
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream out(path_ + name, std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(path_ + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The server log written so far.
    std::string log() const { return read("kolvane.log"); }

private:
    std::filesystem::path dir_;
    std::string path_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kotest
