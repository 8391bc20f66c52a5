// host_services.h: the HOST_ queries of the common runtime over the platform
// layer.  So far the computer's name; the user, process and setting queries
// join it as their callers arrive.
#pragma once

#include <cstddef>

namespace Kolvane {

// Writes the computer's name (cut to size - 1 characters and terminated)
// into buffer, or "local" when the name cannot be had.  -> buffer.  A size of
// 0 writes nothing.  KO_COMPUTER_NAME fixes the name (see platform/host.h).
char* HOST_computer_name(char* buffer, size_t size);

}  // namespace Kolvane
