// legacy_settings.cpp: the hooks of the legacy settings, kept apart from the
// file so that the process settings can reach them without the file.
#include "common/config/legacy_settings.h"

#include <atomic>

namespace Kolvane {

namespace {

std::atomic<LegacySetDefaultBuffers> set_default_buffers_hook{nullptr};
std::atomic<LegacyAddTempDirectory> add_temp_directory_hook{nullptr};

}  // namespace

void CONF_set_legacy_hooks(LegacySetDefaultBuffers set_default_buffers, LegacyAddTempDirectory add_temp_directory) {
    set_default_buffers_hook.store(set_default_buffers);
    add_temp_directory_hook.store(add_temp_directory);
}

LegacyHooks CONF_legacy_hooks() { return {set_default_buffers_hook.load(), add_temp_directory_hook.load()}; }

}  // namespace Kolvane
