// fuzz_remote_user_identification.cpp: the user items of a connect request
// come from any client; reading them must stay inside the block, and the
// items a client writes must read back to the same user and group.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "remote/wire/user_identification.h"

using namespace Kolvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> items(data, data + size);  // exact size: no slack to over-read into
    const UserIdentification found = WIRE_read_user_identification(items.data(), static_cast<uint32_t>(items.size()));
    const std::vector<uint8_t> again = WIRE_make_user_identification(found.user, "host", found.group_id, found.verify);
    const UserIdentification back = WIRE_read_user_identification(again.data(), static_cast<uint32_t>(again.size()));
    // A client that asks for verification sends no group id.
    const int32_t group = found.verify ? -1 : found.group_id;
    if (found.user.size() <= 255 && (back.user != found.user || back.group_id != group)) {
        __builtin_trap();
    }
    return 0;
}
