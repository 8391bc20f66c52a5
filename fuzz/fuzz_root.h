// fuzz_root.h: the scratch installation root a fuzz target over files on
// disk works in, made once per process and removed at exit.  Needs only the
// runtime, so targets of the layers above the engine include it too.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "common/threads/scheduler.h"

namespace Kolvane::fuzz {

// A scratch directory (in memory-backed storage when the machine has it),
// removed at exit, made the installation root of the process: the server
// log and everything else the engine writes stay in it.  -> its path.
inline const std::string& fuzz_scratch_root(const char* name) {
    static std::string directory;
    if (!directory.empty())
        return directory;
    std::error_code error;
    const bool shared_memory = std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0;
    std::string pattern = std::string(shared_memory ? "/dev/shm" : "/tmp") + "/ko_" + name + "_XXXXXX";
    if (!mkdtemp(pattern.data()))
        std::abort();
    directory = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    });
    setenv("KOLVANE", directory.c_str(), 1);
    DIR_reset_for_tests();
    CONF_set_file_optional(true);
    {
        std::ofstream conf(directory + "/kolvane.conf");
        conf << "RootDirectory = " << directory << "\n";
    }
    CONF_reload_for_tests((directory + "/kolvane.conf").c_str());
    SCH_enable_threads(1);
    return directory;
}

}  // namespace Kolvane::fuzz
