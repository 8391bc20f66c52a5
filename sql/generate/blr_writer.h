// blr_writer.h: the one writer of BLR bytes in the SQL layer: a statement's
// BLR buffer and its growth, and the verbs, numbers, counted names,
// data-type descriptors and literals appended to it.
#pragma once

// Nothing else in the layer writes BLR bytes: generation appends through
// these routines only.  The buffer is an SqlString of the statement
// (statement->blr) with the write position and the capacity kept in
// statement->blr_position and statement->blr_end (byte offsets from the
// start of the text).  A full buffer grows by kBlrGrowth bytes: a new
// zeroed string in the pool of the old one, the bytes so far copied, the
// old string released.  Errors are posted (DSQL_post_sql_error) and thrown.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/data/values/value_descriptor.h"
#include "qvapi.h"

namespace Kolvane {

class BlockPool;
struct SqlNode;
struct SqlStatement;

inline constexpr uint32_t kBlrInitialCapacity = 980;
inline constexpr uint32_t kBlrGrowth = 2048;

// Text-type word of a text descriptor: a message field gets the attachment
// character set (127) unless its sub-type is octets (1); literals and
// casts carry their own sub-type.
enum class BlrTextType : uint8_t { message_field, own };

// Makes the statement's BLR buffer (kBlrInitialCapacity bytes, zeroed) in
// the pool, write position 0.  Throws std::bad_alloc.
void BLR_open_buffer(SqlStatement* statement, BlockPool* pool);

// Whether a BLR buffer is being written.
bool BLR_writing(const SqlStatement* statement);

// Sets the string's length to the write position and answers the bytes
// written.
std::span<const uint8_t> BLR_finish_buffer(SqlStatement* statement);

// The bytes written so far.
std::span<const uint8_t> BLR_written(const SqlStatement* statement);

// Releases the buffer (if any) and forgets it.
void BLR_close_buffer(SqlStatement* statement);

// Raw appends.  A verb is one byte of qel_blr_code.
void BLR_append_byte(SqlStatement* statement, uint8_t byte);
inline void BLR_append_verb(SqlStatement* statement, qel_blr_code verb) {
    BLR_append_byte(statement, static_cast<uint8_t>(verb));
}
void BLR_append_bytes(SqlStatement* statement, const void* bytes, size_t length);

// Overwrites 2 bytes already written at offset with a word, low byte
// first (a length known only after what it counts); an offset past the
// bytes written is an internal error.
void BLR_patch_word(SqlStatement* statement, uint32_t offset, uint16_t value);

// Numbers, low byte first.
void BLR_append_word(SqlStatement* statement, uint16_t value);
void BLR_append_long(SqlStatement* statement, int32_t value);
void BLR_append_int64(SqlStatement* statement, int64_t value);

// A counted name: one length byte, then the bytes (no terminator).  A name
// of more than 255 bytes is an internal error, never a cut name.
void BLR_append_name(SqlStatement* statement, std::string_view name);

// A count that BLR holds in one byte (streams, keys, arguments); a count
// past 255 is refused (-904 imp_exc), never wrapped.
void BLR_append_count(SqlStatement* statement, size_t count);

// A context (stream) number, one byte; a number past 255 is refused
// (-904 imp_exc).
void BLR_append_context(SqlStatement* statement, uint16_t number);

// The data-type descriptor of a value: text2/varying2 with the text-type
// word (text/varying without it in a database older than version 8), the
// integers with their scale byte, BLOB and ARRAY as quad 0.  Any other
// type: -804 dsql_datatype_err.
void BLR_append_descriptor(SqlStatement* statement, const ValueDescriptor& descriptor, BlrTextType text_type);

// `literal`, the descriptor and the value of a node_constant; negate writes
// the negated number (a negated numeric constant).
void BLR_append_literal(SqlStatement* statement, const SqlNode* constant, bool negate);

// `literal` `short` 0 and the value: the flags generation writes itself.
void BLR_append_short_literal(SqlStatement* statement, int16_t value);

// True unless the statement's DDL node defines a view, trigger, procedure
// or CHECK constraint: the BLR stored for those names relations, fields
// and procedures, every other request uses their ids.
bool BLR_use_ids(const SqlStatement* statement);

// Whether the statement's database has an on-disk structure older than
// version 8 (no stall, text without text types, agg_count only ...).
bool BLR_old_database(const SqlStatement* statement);

}  // namespace Kolvane
