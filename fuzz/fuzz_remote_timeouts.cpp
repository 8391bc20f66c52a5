// fuzz_remote_timeouts.cpp: the database parameter block of an attach comes
// from the client; the walk for the time-outs and the user name must stop
// at the block's end, and leave a dummy interval that is not negative and a
// user name no longer than the block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "remote/wire/remote_objects.h"

using namespace Kolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> block(data, data + size);  // exact size: no slack to over-read into
    const std::string before = REMOTE_thread_user();      // the thread's value from an earlier block
    RemotePort port;
    REMOTE_get_timeout_params(&port, block.empty() ? nullptr : block.data(), static_cast<uint32_t>(block.size()));
    if (port.dummy_interval < 0 || port.dummy_timeout != port.dummy_interval)
        __builtin_trap();
    if (REMOTE_thread_user() != before && REMOTE_thread_user().size() > block.size())
        __builtin_trap();
    return 0;
}
