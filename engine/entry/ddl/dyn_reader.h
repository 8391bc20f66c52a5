// dyn_reader.h: reading the values of a DYN string: bytes, numbers, names
// into sized buffers, BLR and text values into blobs.  Every read checks
// what remains of the string before it reads.
#pragma once

// A value is a 16-bit length, low byte first, and that many bytes.  A read
// that would run past the string's end, and a number of more than 4 bytes,
// is DDL message 2 (DYN_unsupported_verb); nothing past the end is ever
// touched.  A string read into a buffer of size s holds at most s - 1
// bytes; with the check a longer value is DDL message 159.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

// Buffer sizes of the string values (the text holds one byte less).
inline constexpr size_t kDynNameSize = 32;       // object names
inline constexpr size_t kDynPrivilegeSize = 16;  // privilege letters of grant and revoke
inline constexpr size_t kDynMessageSize = 81;    // exception and trigger messages
inline constexpr size_t kDynEditStringSize = 128;
inline constexpr size_t kDynModuleSize = 256;  // module names; external, log and cache file names
inline constexpr size_t kDynFileSize = 260;    // secondary and shadow file names
// Segments of a stored text value.
inline constexpr uint16_t kDynTextSegment = 512;

// Where a DYN string is being read: from position up to end (exclusive).
struct DynCursor {
    const uint8_t* position = nullptr;
    const uint8_t* end = nullptr;

    size_t remaining() const { return static_cast<size_t>(end - position); }
    bool at_end() const { return position >= end; }
};

// The next byte, consumed / left in place.
uint8_t DYN_read_byte(DynCursor& cursor);
uint8_t DYN_peek_byte(const DynCursor& cursor);

// A number value: unsigned little-endian of 0 to 4 bytes (0 bytes: 0).
uint32_t DYN_read_number(DynCursor& cursor);
// A number value as the catalogue's signed columns hold it.
inline int32_t DYN_read_signed(DynCursor& cursor) { return static_cast<int32_t>(DYN_read_number(cursor)); }

// A string value into buffer of size bytes, NUL-terminated.  check: a value
// of size bytes or more is DDL message 159; without it the text is cut to
// size - 1 bytes and the rest skipped.  -> the value's length.
uint16_t DYN_read_name(DynCursor& cursor, char* buffer, size_t size, bool check = true);

// A string value as text, checked against a buffer of size bytes (159).
std::string DYN_read_string(DynCursor& cursor, size_t size = kDynNameSize);

// A name as the define verbs take it: DYN_read_string, then cut after its
// last non-blank character.  Empty: no name was given.
std::string DYN_read_trimmed_name(DynCursor& cursor, size_t size = kDynNameSize);

// The bytes of a value, in place, consumed.
std::span<const uint8_t> DYN_read_value(DynCursor& cursor);

// Skips a value -> its length.
uint16_t DYN_skip_value(DynCursor& cursor);

// A BLR-style value stored as a new blob of one segment in transaction;
// *id receives the new blob's id.  An empty value stores nothing and leaves
// *id null (the field stays null).  A failed store is DDL message 106 with
// the cause.
void DYN_store_blr_blob(EngineContext* context, TransactionRecord* transaction, DynCursor& cursor, BlobId* id);
// The same with segments of at most kDynTextSegment bytes.
void DYN_store_text_blob(EngineContext* context, TransactionRecord* transaction, DynCursor& cursor, BlobId* id);
// The same for bytes already read (DYN_read_value).
void DYN_store_blob(EngineContext* context, TransactionRecord* transaction, std::span<const uint8_t> bytes,
                    uint16_t segment, BlobId* id);

// Ends name after its last non-blank character among its first size - 1
// (on a text: ENG_trim_blanks).
void DYN_trim_name(char* name, size_t size);

}  // namespace Kolvane
