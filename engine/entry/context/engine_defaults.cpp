// engine_defaults.cpp: the default number of cache buffers and the hooks the
// engine gives the common runtime.
#include "engine/entry/context/engine_defaults.h"

#include <atomic>

#include "common/config/legacy_config.h"
#include "engine/data/sort/sort_temp_space.h"

namespace Kolvane {

namespace {

std::atomic<uint32_t> default_buffers{0};

}  // namespace

void ENG_set_default_buffers(uint32_t* pages) {
    if (*pages < kMinDefaultBuffers)
        *pages = kMinDefaultBuffers;
    if (*pages > kMaxDefaultBuffers)
        *pages = kMaxDefaultBuffers;
    default_buffers.store(*pages);
}

uint32_t ENG_default_buffers() { return default_buffers.load(); }

void ENG_install_common_hooks() { CONF_set_legacy_hooks(&ENG_set_default_buffers, &SORTER_add_temp_directory); }

void ENG_reset_default_buffers_for_tests() { default_buffers.store(0); }

}  // namespace Kolvane
