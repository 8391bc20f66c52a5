// config_root_fixture.h: a fresh installation root per test (kolvane.conf
// pointing back at it, the server log, the legacy file; KOLVANE and
// KO_PLATFORM_DIR set), shared by the test programs of several folders.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "tests/support/scratch.h"

namespace Kolvane::test {

class ConfigRoot {
public:
    // Makes the root and reads a configuration of the given lines (each ends
    // with a newline) with RootDirectory set to the root.
    explicit ConfigRoot(const std::string& lines = std::string()) {
        env_.set("KOLVANE", path());
        env_.set("KO_PLATFORM_DIR", *this / "platform");
        env_.unset("KOLVANE_LOCK");
        env_.unset("KOLVANE_MSG");
        CONF_set_file_optional(true);
        Kolvane::DIR_reset_for_tests();
        configure(lines);
    }

    // The variables are put back and the directories found from them forgotten.
    ~ConfigRoot() {
        env_.restore();
        Kolvane::DIR_reset_for_tests();
    }

    ConfigRoot(const ConfigRoot&) = delete;
    ConfigRoot& operator=(const ConfigRoot&) = delete;

    // Rewrites kolvane.conf with the lines (RootDirectory first) and reads it.
    void configure(const std::string& lines) {
        write("kolvane.conf", "RootDirectory = " + path() + "\n" + lines);
        CONF_reload_for_tests((*this / "kolvane.conf").c_str());
    }

    // The root, ending with "/".
    const std::string& path() const { return dir_.str(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    void write(const std::string& name, const std::string& text) const { dir_.write(name, text); }
    std::string read(const std::string& name) const { return dir_.read(name); }

    // The server log written so far.
    std::string log() const { return read("kolvane.log"); }

private:
    ScratchDir dir_{"root"};
    ScopedEnv env_;
};

}  // namespace Kolvane::test
