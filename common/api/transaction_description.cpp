// transaction_description.cpp: writing and reading the description of a
// multi-database transaction.
#include "common/api/transaction_description.h"

namespace Kolvane {

namespace {

// Builds a description by appending length-prefixed items to a byte vector, and turns one back
// into a host site and a list of members. Writing has to start with TDESC_begin, since
// TDESC_add_item only appends and does not look for the version byte. Reading goes through
// DescriptionReader::next, which makes the bounds checks and hands out views into the message.
// TDESC_parse copies those views, so its result may outlive the message; it attaches ids and
// remote sites to the latest member, which makes item order matter.
constexpr size_t kItemHeader = 2;

}  // namespace

void TDESC_begin(std::vector<uint8_t>& message) {
    message.clear();
    message.push_back(kDescriptionVersion);
}

DescriptionWrite TDESC_add_item(std::vector<uint8_t>& message, DescriptionItem item, std::span<const uint8_t> value) {
    // Tested before the first push_back, so a refusal leaves no half-written item, and the length
    // below fits its single byte.
    if (value.size() > kDescriptionValueLimit)
        return DescriptionWrite::too_long;
    message.push_back(static_cast<uint8_t>(item));
    message.push_back(static_cast<uint8_t>(value.size()));
    message.insert(message.end(), value.begin(), value.end());
    return DescriptionWrite::written;
}

DescriptionWrite TDESC_add_item(std::vector<uint8_t>& message, DescriptionItem item, std::string_view value) {
    return TDESC_add_item(message, item,
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

DescriptionStep DescriptionReader::next(DescriptionEntry* entry) {
    // Offset 0 means the version is still unchecked; a bad one leaves at_ at 0, so further calls
    // repeat the answer.
    if (at_ == 0) {
        if (message_.empty() || message_[0] != kDescriptionVersion)
            return DescriptionStep::bad_version;
        at_ = 1;
    }
    const size_t left = message_.size() - at_;
    if (left == 0)
        return DescriptionStep::end;
    // The length byte is read only once two bytes are known to remain, which also keeps the
    // subtraction from wrapping. With 5 bytes left, a length of 3 passes and 4 is truncated.
    if (left < kItemHeader || message_[at_ + 1] > left - kItemHeader)
        return DescriptionStep::truncated;
    entry->code = message_[at_];
    entry->value = message_.subspan(at_ + kItemHeader, message_[at_ + 1]);
    at_ += kItemHeader + entry->value.size();
    return DescriptionStep::item;
}

// On a failure *description keeps what was read before the offending item.
DescriptionParse TDESC_parse(std::span<const uint8_t> message, TransactionDescription* description) {
    *description = TransactionDescription{};
    DescriptionReader reader(message);
    DescriptionEntry entry;
    for (;;) {
        switch (reader.next(&entry)) {
        case DescriptionStep::end:
            return DescriptionParse::ok;
        case DescriptionStep::bad_version:
            return DescriptionParse::bad_version;
        case DescriptionStep::truncated:
            return DescriptionParse::truncated;
        case DescriptionStep::item:
            break;
        }
        const std::string text(entry.value.begin(), entry.value.end());
        std::vector<DescriptionMember>& members = description->members;
        switch (static_cast<DescriptionItem>(entry.code)) {
        case DescriptionItem::host_site:
            description->host_site = text;
            break;
        case DescriptionItem::database_path:
            members.push_back({text, {}, {}});
            break;
        case DescriptionItem::transaction_id:
            if (members.empty())
                return DescriptionParse::out_of_place;
            // A second id for the same member replaces the first.
            members.back().transaction_id.assign(entry.value.begin(), entry.value.end());
            break;
        case DescriptionItem::remote_site:
            if (members.empty())
                return DescriptionParse::out_of_place;
            members.back().remote_site = text;
            break;
        default:
            return DescriptionParse::unknown_item;
        }
    }
}

bool TDESC_id_number(const DescriptionMember& member, uint32_t* number) {
    const std::vector<uint8_t>& id = member.transaction_id;
    // The limit of 4 keeps the largest shift below at 24 bits. Bytes 0x2A 0x01 give 42 + 256 =
    // 298.
    if (id.empty() || id.size() > 4)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < id.size(); ++i)
        value |= static_cast<uint32_t>(id[i]) << (8 * i);
    *number = value;
    return true;
}

}  // namespace Kolvane
