// engine_defaults.h: process-wide defaults of the engine that other modules
// set (the number of cache buffers for new attachments), and the installation
// of the engine's hooks into the common runtime.
#pragma once

#include <cstdint>

namespace Kolvane {

// Bounds of the default number of cache buffers.
inline constexpr uint32_t kMinDefaultBuffers = 50;
inline constexpr uint32_t kMaxDefaultBuffers = 65535;

// Clamps *pages in place to 50..65535 and makes it the process-wide default
// number of cache buffers for attachments made from now on.
void ENG_set_default_buffers(uint32_t* pages);

// The default set by ENG_set_default_buffers; 0 while none was set (an attach
// then takes the database's or the configuration's number).
uint32_t ENG_default_buffers();

// Installs the engine's routines behind the common runtime's hooks: the
// legacy configuration's default-buffers setting (ENG_set_default_buffers)
// and its temporary directories (SORTER_add_temp_directory).  The server calls
// it at start-up, before anything reads the legacy file.
void ENG_install_common_hooks();

// Tests only: forgets the default (back to 0).
void ENG_reset_default_buffers_for_tests();

}  // namespace Kolvane
