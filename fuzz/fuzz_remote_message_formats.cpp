// fuzz_remote_message_formats.cpp: a request's BLR comes from the client;
// reading its message declarations must give layouts whose every field
// lies inside its message, or a refusal, never a read past the BLR.  The
// blr_d_float rewrite must change nothing but type bytes, in a copy.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/config/config.h"
#include "remote/wire/message_formats.h"

using namespace Kolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CONF_set_file_optional(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> blr(data, data + size);  // exact size: no slack to over-read into
    const auto length = static_cast<uint32_t>(blr.size());
    const int64_t before = REMOTE_block_bytes();
    RemoteMessage* messages = nullptr;
    if (PARSE_messages(blr.data(), length, &messages) == MessageParse::parsed) {
        for (const RemoteMessage* m = messages; m != nullptr; m = m->next) {
            const MessageFormat& format = *m->parsed_format;
            if (m->buffer.size() != format.message_length)
                __builtin_trap();
            for (const ValueDescriptor& field : format.fields) {
                const auto offset = reinterpret_cast<uintptr_t>(field.address);
                if (offset + field.length > format.message_length)
                    __builtin_trap();
            }
        }
    } else if (messages != nullptr) {
        __builtin_trap();
    }
    REMOTE_release_messages(messages);
    if (REMOTE_block_bytes() != before)
        __builtin_trap();

    std::vector<uint8_t> copy;
    const uint8_t* sent = PARSE_prepare_messages(blr.data(), length, &copy);
    if (sent != blr.data()) {
        if (copy.size() != blr.size())
            __builtin_trap();
        for (size_t i = 0; i < blr.size(); ++i)
            if (copy[i] != blr[i] && !(blr[i] == blr_d_float && copy[i] == blr_double))
                __builtin_trap();
    }
    return 0;
}
