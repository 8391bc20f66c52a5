// host_services.cpp: the computer's name from platform/host.h, cut to the
// caller's buffer, with "local" when the host cannot give it.
#include "common/config/host_services.h"

#include <string>

#include "platform/host.h"

namespace Kolvane {

char* HOST_computer_name(char* buffer, size_t size) {
    if (!buffer || size == 0)
        return buffer;
    std::string name = Kolvane::plat::computer_name(nullptr);
    if (name.empty())
        name = "local";
    const size_t n = name.size() < size - 1 ? name.size() : size - 1;
    name.copy(buffer, n);
    buffer[n] = '\0';
    return buffer;
}

}  // namespace Kolvane
