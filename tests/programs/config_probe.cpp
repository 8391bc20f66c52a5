// config_probe.cpp: a child process for the configuration and process tests:
// reads configuration keys as a program does and prints "name=value" lines.
//
//   config_probe [--optional] [--exit N] [--end-without-record] name...
//
// --optional marks the configuration file optional; --exit N ends at once
// through the platform exit with code N; --end-without-record ends with
// code 0 without an exit record.  A name is a configuration key (case-blind),
// or "root" (the computed root), "file" (the file read), "dir" (the root
// prefix of the installation directories).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "common/config/config.h"
#include "common/config/directories.h"
#include "platform/process.h"

namespace {

std::string value_of(const char* name) {
    if (std::strcmp(name, "root") == 0)
        return CONF_computed_root();
    if (std::strcmp(name, "file") == 0)
        return CONF_file_name();
    if (std::strcmp(name, "dir") == 0)
        return Kolvane::DIR_prefix(Kolvane::DIR_root);
#define KO_CONF_TEXT_boolean(name) (CONF_read_##name() ? std::string("1") : std::string("0"))
#define KO_CONF_TEXT_integer(name) std::to_string(CONF_read_##name())
#define KO_CONF_TEXT_string(name) (CONF_read_##name() ? std::string(CONF_read_##name()) : std::string("(none)"))
#define KO_CONFIG_KEY(type, key, accessor, number, text) \
    if (strcasecmp(name, key) == 0)                      \
        return KO_CONF_TEXT_##type(accessor);
#include "common/config/config_keys.def"
#undef KO_CONFIG_KEY
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    Kolvane::plat::process::enter(argc, argv);
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--optional") == 0)
            CONF_set_file_optional(true);
        else if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc)
            Kolvane::plat::process::exit(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--end-without-record") == 0)
            std::_Exit(0);
        else
            break;
    }
    for (; i < argc; ++i)
        std::printf("%s=%s\n", argv[i], value_of(argv[i]).c_str());
    std::fflush(stdout);
    Kolvane::plat::process::exit(0);
}
