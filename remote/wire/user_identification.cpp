// user_identification: the user items of a connect request, read within
// the block and written in the order the server expects them.
#include "remote/wire/user_identification.h"

#include <algorithm>

namespace Kolvane {

namespace {

// Packs and unpacks the {tag, length, bytes} items by which a client introduces itself. Both
// writers start from the same user and host pair, then append a verification item where one is
// due, or a group id in the non-pipe case. The reader walks the block item by item into a record,
// from which the connection name is built.
constexpr uint8_t kTagUser = 1;
constexpr uint8_t kTagPassword = 2;
constexpr uint8_t kTagHost = 4;
constexpr uint8_t kTagGroup = 5;
constexpr uint8_t kTagVerify = 6;
constexpr size_t kMaxItem = 255;
constexpr size_t kMaxHost = 64;

// The length goes into one byte, so callers must pass at most 255 bytes: 256 would be written as
// length 0, and a reader would take the bytes behind it for further items.
void put_item(std::vector<uint8_t>* items, uint8_t tag, std::string_view bytes) {
    items->push_back(tag);
    items->push_back(static_cast<uint8_t>(bytes.size()));
    items->insert(items->end(), bytes.begin(), bytes.end());
}

}  // namespace

UserIdentification WIRE_read_user_identification(const uint8_t* items, uint32_t length) {
    UserIdentification found;
    uint32_t offset = 0;
    while (offset < length) {
        // The order of the tests matters: with fewer than 2 bytes left, length - offset - 2 would
        // wrap to a huge value. With length 5 at offset 0, a size of 3 fits and 4 ends the walk,
        // keeping what was found so far.
        if (length - offset < 2 || items[offset + 1] > length - offset - 2) {
            found.complete = false;
            break;
        }
        const uint8_t tag = items[offset];
        const uint8_t size = items[offset + 1];
        const uint8_t* value = items + offset + 2;
        switch (tag) {
        case kTagUser:
            found.user.assign(reinterpret_cast<const char*>(value), size);
            found.named = true;
            break;
        case kTagGroup:
            if (size == 4) {
                // Widening to unsigned first keeps the shift by 24 clear of the sign bit; bytes 0,
                // 0, 2, 1 give 513.
                found.group_id = static_cast<int32_t>(uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 |
                                                      uint32_t{value[2]} << 8 | uint32_t{value[3]});
            }
            break;
        case kTagVerify:
            found.verify = true;
            found.group_id = -1;
            break;
        case kTagPassword:  // never kept
        default:
            break;
        }
        offset += 2 + size;
    }
    return found;
}

std::string WIRE_connection_user(const UserIdentification& identification) {
    return identification.user + "." + std::to_string(identification.group_id) + ".-1";
}

namespace {

std::vector<uint8_t> user_and_host(std::string_view user, std::string_view host) {
    std::vector<uint8_t> items;
    put_item(&items, kTagUser, user.substr(0, kMaxItem));
    std::string lower(host.substr(0, kMaxHost));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    put_item(&items, kTagHost, lower);
    return items;
}

}  // namespace

std::vector<uint8_t> WIRE_make_pipe_identification(std::string_view user, std::string_view host, bool verify) {
    std::vector<uint8_t> items = user_and_host(user, host);
    if (verify)
        put_item(&items, kTagVerify, {});
    return items;
}

std::vector<uint8_t> WIRE_make_user_identification(std::string_view user, std::string_view host, int32_t group_id,
                                                   bool verify) {
    std::vector<uint8_t> items = user_and_host(user, host);
    // A group id of -1 goes out as verification, so the reader reports verify as true even when
    // the caller passed false.
    if (verify || group_id == -1) {
        put_item(&items, kTagVerify, {});
    } else {
        const uint32_t id = static_cast<uint32_t>(group_id);
        const char bytes[4] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
                               static_cast<char>(id)};
        put_item(&items, kTagGroup, std::string_view(bytes, 4));
    }
    return items;
}

}  // namespace Kolvane
