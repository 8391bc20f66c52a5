// fuzz_transaction_description.cpp: a transaction's description is read
// back from a database, where anything may have been stored; reading any
// bytes must stop inside them, and the participants of what parses must
// survive being written again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/api/transaction_description.h"

using namespace Kolvane;

namespace {

// The description written again from its participants (a remote site is
// read, never written).
std::vector<uint8_t> rewrite(const TransactionDescription& description) {
    std::vector<uint8_t> message;
    TDESC_begin(message);
    TDESC_add_item(message, DescriptionItem::host_site, description.host_site);
    for (const DescriptionMember& member : description.members) {
        TDESC_add_item(message, DescriptionItem::database_path, member.database);
        TDESC_add_item(message, DescriptionItem::transaction_id, member.transaction_id);
    }
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> message(data, data + size);  // exact size: no slack to over-read into
    DescriptionReader reader(message);
    DescriptionEntry entry;
    size_t items = 0;
    while (reader.next(&entry) == DescriptionStep::item) {
        if (entry.value.data() < message.data() || entry.value.data() + entry.value.size() > message.data() + size)
            __builtin_trap();
        if (++items > size)
            __builtin_trap();  // an item takes at least two bytes
    }
    TransactionDescription description;
    if (TDESC_parse(message, &description) != DescriptionParse::ok)
        return 0;
    const std::vector<uint8_t> again = rewrite(description);
    TransactionDescription reread;
    if (TDESC_parse(again, &reread) != DescriptionParse::ok || reread.host_site != description.host_site ||
        reread.members.size() != description.members.size())
        __builtin_trap();
    for (size_t i = 0; i < reread.members.size(); ++i) {
        if (reread.members[i].database != description.members[i].database ||
            reread.members[i].transaction_id != description.members[i].transaction_id)
            __builtin_trap();
    }
    return 0;
}
