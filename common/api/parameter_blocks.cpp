// parameter_blocks.cpp: database, blob and event parameter blocks.
#include "common/api/parameter_blocks.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace Kolvane {

namespace {

// First byte of the parameter blocks and event blocks built here; items start at offset 1.
constexpr char kVersion1 = 1;

// The blocks the extending routines made, so that replacing one frees it
// and a block of the caller's own is never freed.
struct OwnedBlocks {
    // Guards blocks; each use of the set takes it first.
    std::mutex mutex;
    std::unordered_set<const void*> blocks;
};
// Made on first use and deliberately not destroyed, so it still works for calls made while static
// objects are torn down.
OwnedBlocks& owned_blocks() {
    static OwnedBlocks* owned = new OwnedBlocks;
    return *owned;
}

// The items whose value is a string. Others are refused by PB_add_dpb_string and skipped by
// qel_expand_dpb.
bool is_string_item(int item) {
    switch (item) {
    case qel_dpb_user_name:
    case qel_dpb_password:
    case qel_dpb_lc_messages:
    case qel_dpb_lc_ctype:
    case qel_dpb_reserved:
    case qel_dpb_sql_role_name:
        return true;
    default:
        return false;
    }
}

// One item to append. The bytes are borrowed and need no terminator; length must fit the single
// length byte of the item.
struct DpbString {
    int item;
    const char* bytes;
    size_t length;
};

// Replaces *block (of *length bytes) by a new block holding it (or the
// version byte) followed by the strings.
void append_strings(char** block, int16_t* length, const DpbString* strings, size_t count) {
    // A null block or a length of 0 or less means there is nothing to keep, and a new block starts
    // with its version byte. One string of 6 bytes then gives 1 + 2 + 6 = 9 bytes.
    const size_t old_length = (*block && *length > 0) ? static_cast<size_t>(*length) : 0;
    size_t new_length = old_length ? old_length : 1;
    for (size_t i = 0; i < count; ++i)
        new_length += 2 + strings[i].length;
    if (new_length > INT16_MAX)
        return;
    auto* fresh = static_cast<char*>(vtd__alloc(new_length));
    char* p = fresh;
    if (old_length) {
        std::memcpy(p, *block, old_length);
        p += old_length;
    } else {
        *p++ = kVersion1;
    }
    for (size_t i = 0; i < count; ++i) {
        *p++ = static_cast<char>(strings[i].item);
        *p++ = static_cast<char>(strings[i].length);
        // bytes may be null when the length is 0, and memcpy must not be given a null pointer even
        // for no bytes.
        if (strings[i].length)
            std::memcpy(p, strings[i].bytes, strings[i].length);
        p += strings[i].length;
    }
    OwnedBlocks& owned = owned_blocks();
    {
        std::lock_guard<std::mutex> hold(owned.mutex);
        // Freed only after the old bytes and the strings were copied, as the strings may point
        // into the old block. A block that is not in the set stays the caller's to free.
        if (*block && owned.blocks.erase(*block))
            vtd__dealloc(*block);
        owned.blocks.insert(fresh);
    }
    *block = fresh;
    *length = static_cast<int16_t>(new_length);
}

// Walks the items {code, length, bytes} after the version byte; -> whether
// one of them has the code.
bool block_has_item(const char* block, int16_t length, int code) {
    if (!block || length <= 1)
        return false;
    const auto* p = reinterpret_cast<const uint8_t*>(block) + 1;
    const auto* end = reinterpret_cast<const uint8_t*>(block) + length;
    // Two bytes are needed to read a code and its length. An item whose length reaches beyond the
    // block makes end - p negative, which ends the walk.
    while (end - p >= 2) {
        if (p[0] == code)
            return true;
        p += 2 + p[1];
    }
    return false;
}

// Length of an event name without its trailing blanks, reading at most
// limit characters (and not past a terminator).
size_t trimmed_length(const char* name, size_t limit) {
    // The limit is tested before the character is read, so a full field without a terminator is
    // not overrun. "ABC  " gives 3, and a name of blanks only gives 0.
    size_t length = 0;
    while (length < limit && name[length])
        ++length;
    while (length && name[length - 1] == ' ')
        --length;
    return length;
}

// Builds the two event blocks from names (each at most limit characters).
// Every refusal (a missing or overlong name, a block past 16-bit lengths,
// exhausted memory) leaves both pointers null and answers 0; a result block
// that cannot be had frees the event block made just before it.
QEL_LONG build_event_blocks(char** event_block, char** result_block, int count, const char* const* names,
                            size_t limit) {
    *event_block = nullptr;
    *result_block = nullptr;
    // A count of 0 is allowed, even with null names, and gives blocks holding just the version
    // byte.
    if (count < 0 || (count && !names))
        return 0;
    size_t total = 1;
    for (int i = 0; i < count; ++i) {
        if (!names[i])
            return 0;
        const size_t length = trimmed_length(names[i], limit);
        if (length > static_cast<size_t>(kPbMaxItemLength))
            return 0;
        // Each event takes a length byte, the name and a four-byte count. The names "A" and "BC"
        // give 1 + 6 + 7 = 14 bytes.
        total += length + 5;
    }
    // Lengths of these blocks travel as int16_t, for instance in PB_build_event_block_ref and
    // PB_event_count_changes.
    if (total > INT16_MAX)
        return 0;
    char* events = nullptr;
    char* results = nullptr;
    try {
        events = static_cast<char*>(vtd__alloc(total));
        results = static_cast<char*>(vtd__alloc(total));
    } catch (const std::bad_alloc&) {
        vtd__dealloc(events);
        return 0;
    }
    char* p = events;
    *p++ = kVersion1;
    for (int i = 0; i < count; ++i) {
        // Must give the same length as in the sizing pass above, so the names must not change
        // during the call.
        const size_t length = trimmed_length(names[i], limit);
        *p++ = static_cast<char>(length);
        std::memcpy(p, names[i], length);
        p += length;
        std::memset(p, 0, 4);
        p += 4;
    }
    // Both blocks start with the same names and zero counts; PB_event_count_changes relies on this
    // shared layout to walk them together.
    std::memcpy(results, events, total);
    *event_block = events;
    *result_block = results;
    return static_cast<QEL_LONG>(total);
}

int16_t blob_item_value(const uint8_t* value, int length) {
    return static_cast<int16_t>(vtd__little_endian_int(value, length));
}

}  // namespace

// Compares the pointer only and does not read the block. Event blocks are not entered in the set,
// so they answer false.
bool PB_block_is_owned(const char* block) {
    OwnedBlocks& owned = owned_blocks();
    std::lock_guard<std::mutex> hold(owned.mutex);
    return owned.blocks.count(block) != 0;
}

QEL_LONG PB_build_event_block_va(char** event_block, char** result_block, int count, va_list names) {
    // Refused before any name is read: the block could not be built.
    if (count < 0 || count > kPbMaxEvents) {
        *event_block = *result_block = nullptr;
        return 0;
    }
    std::vector<const char*> list;
    try {
        list.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        *event_block = *result_block = nullptr;
        return 0;
    }
    // The caller must pass at least count pointers, as nothing in the list marks its end.
    for (int i = 0; i < count; ++i)
        list.push_back(va_arg(names, const char*));
    // The limit is one above the longest allowed name, so an overlong name is measured as too long
    // and refused instead of being cut.
    return build_event_blocks(event_block, result_block, count, list.data(), static_cast<size_t>(kPbMaxItemLength) + 1);
}

}  // namespace Kolvane

using namespace Kolvane;

// The arguments after length are pairs of an int item and a const char* value, ended by an int 0.
// Unusable pairs are skipped without a report: an item that takes no string, a null or overlong
// value, or one after the array is full.
extern "C" void qel_expand_dpb(char** block, int16_t* length, ...) {
    DpbString strings[64];
    size_t count = 0;
    va_list arguments;
    va_start(arguments, length);
    for (;;) {
        const int item = va_arg(arguments, int);
        if (item == 0)
            break;
        // Taken before the item is judged, so that a skipped pair still uses up both its arguments
        // and the list stays in step.
        const char* value = va_arg(arguments, const char*);
        if (!is_string_item(item) || !value)
            continue;
        const size_t value_length = std::strlen(value);
        if (value_length > static_cast<size_t>(kPbMaxItemLength) || count == std::size(strings))
            continue;
        strings[count++] = DpbString{item, value, value_length};
    }
    va_end(arguments);
    // Without an accepted string the caller's block is left alone, so not even a version byte is
    // made.
    if (count)
        append_strings(block, length, strings, count);
}

// Takes a counted value, which may hold NULs. It gives 1 for an item that takes no string, a
// length out of range, or null bytes with a length above 0.
extern "C" int PB_add_dpb_string(char** block, int16_t* length, int item, const char* bytes, int byte_count) {
    if (!is_string_item(item) || byte_count < 0 || byte_count > kPbMaxItemLength || (byte_count && !bytes))
        return 1;
    const DpbString string{item, bytes, static_cast<size_t>(byte_count)};
    append_strings(block, length, &string, 1);
    return 0;
}

extern "C" int PB_add_reserved_item(char** block, int16_t* length, const char* text) {
    // An item already present is kept as it is, whatever its text, so repeated calls do not add a
    // second one.
    if (block_has_item(*block, *length, qel_dpb_reserved))
        return 0;
    // A null text adds the item with length 0.
    const size_t text_length = text ? std::strlen(text) : 0;
    if (text_length > static_cast<size_t>(kPbMaxItemLength))
        return 1;
    return PB_add_dpb_string(block, length, qel_dpb_reserved, text, static_cast<int>(text_length));
}

extern "C" void PB_amend_attach_block(char**, int16_t*) {}

// Items are read as {code, length, value}; if a code occurs twice the last one wins. The charset
// pointers may be null, the subtype pointers may not. Outputs are cleared first, so an absent
// block or another version gives zeros.
extern "C" QEL_LONG PB_parse_blob_params(int16_t length, const unsigned char* block, int16_t* source_subtype,
                                         int16_t* target_subtype, int16_t* source_charset,
                                         int16_t* target_charset) {
    *source_subtype = 0;
    *target_subtype = 0;
    if (source_charset)
        *source_charset = 0;
    if (target_charset)
        *target_charset = 0;
    if (!block || length < 1 || block[0] != qel_bpb_version1)
        return 0;
    int16_t type = 0;
    const uint8_t* p = block + 1;
    const uint8_t* end = block + length;
    while (end - p >= 2) {
        const int code = p[0];
        const int item_length = p[1];
        p += 2;
        // An item cut off by the end of the block stops the walk; values found before it are kept.
        if (end - p < item_length)
            break;
        const int16_t value = blob_item_value(p, item_length);
        switch (code) {
        case qel_bpb_source_type:
            *source_subtype = value;
            break;
        case qel_bpb_target_type:
            *target_subtype = value;
            break;
        case qel_bpb_type:
            type = value;
            break;
        case qel_bpb_source_interp:
            if (source_charset)
                *source_charset = value;
            break;
        case qel_bpb_target_interp:
            if (target_charset)
                *target_charset = value;
            break;
        // Unknown codes are stepped over by their length, so the items after them are still read.
        default:
            break;
        }
        p += item_length;
    }
    // Goes through uint16_t so that the result is not negative: a stored -1 is returned as 65535.
    return static_cast<uint16_t>(type);
}

extern "C" QEL_LONG PB_parse_blob_params_short(int16_t length, const unsigned char* block, int16_t* source_subtype,
                                               int16_t* target_subtype) {
    return PB_parse_blob_params(length, block, source_subtype, target_subtype, nullptr, nullptr);
}

extern "C" QEL_LONG PB_build_event_block(char** event_block, char** result_block, int count, ...) {
    va_list arguments;
    va_start(arguments, count);
    const QEL_LONG length = PB_build_event_block_va(event_block, result_block, count, arguments);
    va_end(arguments);
    return length;
}

// Reads at most kPbEventNameField characters of a name, so blank-padded fields without a
// terminator can be passed.
extern "C" QEL_LONG PB_build_event_block_array(char** event_block, char** result_block, int count,
                                               const char* const* names) {
    return build_event_blocks(event_block, result_block, count, names, kPbEventNameField);
}

extern "C" void PB_build_event_block_ref(char** event_block, char** result_block, int count,
                                         const char* const* names, int16_t* length) {
    *length = static_cast<int16_t>(PB_build_event_block_array(event_block, result_block, count, names));
}

// Stores in counts, event by event, how far each count in result_block is ahead of event_block.
// Both blocks must have the same names in the same order and hold length bytes, and counts needs
// room for one value per event.
extern "C" void PB_event_count_changes(QEL_ULONG* counts, int16_t length, char* event_block, const char* result_block) {
    if (!event_block || !result_block || length < 1)
        return;
    const auto* old_p = reinterpret_cast<const uint8_t*>(event_block) + 1;
    const auto* new_p = reinterpret_cast<const uint8_t*>(result_block) + 1;
    const auto* end = reinterpret_cast<const uint8_t*>(event_block) + length;
    int index = 0;
    while (end - old_p >= 1) {
        const size_t name_length = old_p[0];
        // The whole entry must lie inside the block before its count is read; an incomplete last
        // entry ends the walk.
        if (static_cast<size_t>(end - old_p) < 1 + name_length + 4)
            break;
        // The name length comes from the old block and serves both. For a two-letter name the
        // count is at offset 3, and the next entry starts 7 bytes on.
        const size_t count_at = 1 + name_length;
        const QEL_ULONG old_count = vtd__little_endian_int(old_p + count_at, 4);
        const QEL_ULONG new_count = vtd__little_endian_int(new_p + count_at, 4);
        counts[index++] = new_count - old_count;
        old_p += count_at + 4;
        new_p += count_at + 4;
    }
    // Makes the new counts the base for the next call, which then reports only what was added
    // since. It has to follow the loop, which still needs the old counts.
    std::memcpy(event_block, result_block, static_cast<size_t>(length));
}
