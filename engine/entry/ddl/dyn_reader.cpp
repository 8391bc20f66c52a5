// dyn_reader.cpp: the bounded value readers of a DYN string and the store
// of BLR and text values as blobs.
#include "engine/entry/ddl/dyn_reader.h"

#include <algorithm>
#include <cstring>

#include "common/memory/scope_guard.h"
#include "engine/entry/context/entry_utilities.h"
#include "engine/entry/ddl/ddl_errors.h"

namespace Kolvane {

namespace {

constexpr size_t kDynMaxNumberBytes = 4;

// The value's length; the whole value must lie inside the string.
uint16_t value_length(DynCursor& cursor) {
    if (cursor.remaining() < 2)
        DYN_unsupported_verb();
    const uint16_t length = static_cast<uint16_t>(cursor.position[0] | cursor.position[1] << 8);
    if (cursor.remaining() - 2 < length)
        DYN_unsupported_verb();
    cursor.position += 2;
    return length;
}

}  // namespace

uint8_t DYN_read_byte(DynCursor& cursor) {
    if (cursor.at_end())
        DYN_unsupported_verb();
    return *cursor.position++;
}

uint8_t DYN_peek_byte(const DynCursor& cursor) {
    if (cursor.at_end())
        DYN_unsupported_verb();
    return *cursor.position;
}

uint32_t DYN_read_number(DynCursor& cursor) {
    const uint16_t length = value_length(cursor);
    if (length > kDynMaxNumberBytes)
        DYN_unsupported_verb();
    uint32_t value = 0;
    for (uint16_t i = 0; i < length; ++i)
        value |= static_cast<uint32_t>(cursor.position[i]) << (8 * i);
    cursor.position += length;
    return value;
}

uint16_t DYN_read_name(DynCursor& cursor, char* buffer, size_t size, bool check) {
    const uint16_t length = value_length(cursor);
    if (check && length >= size)
        DYN_raise_error(false, kDdlStringTooLong);
    const size_t kept = std::min<size_t>(length, size ? size - 1 : 0);
    if (size) {
        std::memcpy(buffer, cursor.position, kept);
        buffer[kept] = '\0';
    }
    cursor.position += length;
    return length;
}

std::string DYN_read_string(DynCursor& cursor, size_t size) {
    const uint16_t length = value_length(cursor);
    if (length >= size)
        DYN_raise_error(false, kDdlStringTooLong);
    std::string text(reinterpret_cast<const char*>(cursor.position), length);
    cursor.position += length;
    // A NUL inside the value ends the text, as it ends a name buffer.
    text.resize(strnlen(text.c_str(), text.size()));
    return text;
}

std::string DYN_read_trimmed_name(DynCursor& cursor, size_t size) {
    return std::string(ENG_trim_blanks(DYN_read_string(cursor, size)));
}

std::span<const uint8_t> DYN_read_value(DynCursor& cursor) {
    const uint16_t length = value_length(cursor);
    const std::span<const uint8_t> bytes(cursor.position, length);
    cursor.position += length;
    return bytes;
}

uint16_t DYN_skip_value(DynCursor& cursor) { return static_cast<uint16_t>(DYN_read_value(cursor).size()); }

void DYN_store_blob(EngineContext* context, TransactionRecord* transaction, std::span<const uint8_t> bytes,
                    uint16_t segment, BlobId* id) {
    *id = BlobId{};
    if (bytes.empty())
        return;
    DYN_catalogue_step(kDdlBlobFailed, [&] {
        BlobHandle* blob = BLOB_create(context, transaction, id);
        auto cancel = make_scope_guard([&] { BLOB_cancel(context, blob); });
        for (size_t offset = 0; offset < bytes.size(); offset += segment) {
            const size_t piece = std::min<size_t>(segment, bytes.size() - offset);
            BLOB_put_segment(context, blob, bytes.data() + offset, static_cast<uint16_t>(piece));
        }
        cancel.dismiss();
        BLOB_close(context, blob);
    });
}

void DYN_store_blr_blob(EngineContext* context, TransactionRecord* transaction, DynCursor& cursor, BlobId* id) {
    const std::span<const uint8_t> bytes = DYN_read_value(cursor);
    DYN_store_blob(context, transaction, bytes, UINT16_MAX, id);
}

void DYN_store_text_blob(EngineContext* context, TransactionRecord* transaction, DynCursor& cursor, BlobId* id) {
    const std::span<const uint8_t> bytes = DYN_read_value(cursor);
    DYN_store_blob(context, transaction, bytes, kDynTextSegment, id);
}

void DYN_trim_name(char* name, size_t size) {
    if (!size)
        return;
    const size_t length = strnlen(name, size - 1);
    name[ENG_trim_blanks(std::string_view(name, length)).size()] = '\0';
}

}  // namespace Kolvane
