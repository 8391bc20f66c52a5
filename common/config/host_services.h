// host_services.h: the HOST_ query about the machine over the platform
// layer, the computer's name, which the server log heads its entries with
// (the user, process and setting queries are in host_process.h).
#pragma once

#include <cstddef>

namespace Kolvane {

// Writes the computer's name (cut to size - 1 characters and terminated)
// into buffer, or "local" when the name cannot be had.  -> buffer.  A size of
// 0 writes nothing.  KO_COMPUTER_NAME fixes the name (see platform/host.h).
char* HOST_computer_name(char* buffer, size_t size);

}  // namespace Kolvane
