// serve_requests.cpp: compiled BLR requests served through the public API:
// compile, start (and send), send, receive with rows read ahead, release,
// DDL and transact.
#include "remote/server/serve_requests.h"

#include <algorithm>

#include "remote/wire/message_formats.h"

namespace Kolvane {

RemoteRequest* SRVR_parse_request(const uint8_t* blr, uint32_t length) {
    RemoteMessage* messages = nullptr;
    if (PARSE_messages(blr, length, &messages) != MessageParse::parsed)
        return nullptr;
    uint16_t highest = 0;
    for (const RemoteMessage* message = messages; message != nullptr; message = message->next)
        highest = std::max(highest, message->number);
    auto* request = new RemoteRequest(highest);
    request->highest_message = highest;
    while (RemoteMessage* message = messages) {
        messages = message->next;
        MessageSlot& slot = request->slots[message->number];
        if (slot.format != nullptr) {  // a number declared twice: the first declaration holds
            message->next = nullptr;
            REMOTE_release_messages(message);
            continue;
        }
        slot.format = message->parsed_format;
        message->parsed_format = nullptr;
        message->next = message;
        message->address = nullptr;
        slot.ring = slot.next = message;
    }
    return request;
}

}  // namespace Kolvane
