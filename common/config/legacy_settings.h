// legacy_settings.h: the setting codes of the legacy configuration file that
// other modules name, and the hooks through which applying its settings
// reaches upper layers (the engine's cache default, the sort's directories).
#pragma once

#include <cstdint>

namespace Kolvane {

// Setting codes that other modules name (a code is the row's index in the
// legacy file's table).
enum LegacySetting : uint8_t {
    LEGACY_database_cache_pages = 4,
    LEGACY_server_priority_class = 5,
    LEGACY_server_client_mapping = 6,
    LEGACY_working_size_min = 7,
    LEGACY_working_size_max = 8,
};

// The two calls the legacy file makes into upper modules, installed by them
// (the engine's ENG_install_common_hooks installs both).  Null uninstalls.
// - set_default_buffers: makes the value the engine's default number of cache
//   buffers, clamping it in place (setting code 4).
// - add_temp_directory: appends a sort temporary directory with a byte limit
//   (negative: none) -> false when there is no memory for it.
using LegacySetDefaultBuffers = void (*)(uint32_t* pages);
using LegacyAddTempDirectory = bool (*)(int64_t limit, const char* path);
void CONF_set_legacy_hooks(LegacySetDefaultBuffers set_default_buffers, LegacyAddTempDirectory add_temp_directory);

struct LegacyHooks {
    LegacySetDefaultBuffers set_default_buffers;
    LegacyAddTempDirectory add_temp_directory;
};
LegacyHooks CONF_legacy_hooks();

}  // namespace Kolvane
