// comparison.h: the one ordering of any two values, the seam where the blob
// level installs the comparison of blobs, and the text of a value in a
// wanted character set (for names, concatenation and string predicates).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/memory/memory_pool.h"
#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/value_descriptor.h"

namespace Kolvane {

// -1, 0 or 1 as a is below, equal to or above b.  Neither may be null
// (callers test DESC_NULL first).
//   Same type and scale: compared directly (CHAR by text).
//   Both text: trailing blanks never matter, bytes decide unless a text type
//   above 4 asks for the collation of the character-set level.
//   Otherwise the higher-ranked type (CHAR < CSTRING < VARCHAR < SMALLINT <
//   INTEGER < BIGINT < QUAD < FLOAT < DOUBLE < DATE < TIME < TIMESTAMP <
//   BLOB < ARRAY) decides how both are read: exact types at the common
//   scale (the number's own when the other is text, so the text's extra
//   decimals are cut: the INTEGER 5 equals the text 5.7), FLOAT and DOUBLE
//   as doubles (FLOAT narrowed to single), date types by moving the other
//   into the same type, BLOB through the installed blob comparison, ARRAY
//   `wish_list` + `blobnotsup` "compare".  Conversion errors pass through.
int CONV_compare_any(const ValueDescriptor& a, const ValueDescriptor& b, const ConversionErrors& errors);
int CONV_compare_values(const ValueDescriptor& a, const ValueDescriptor& b);

// Two values of one fixed-length type and scale (exact and floating
// numbers, dates and times) ordered as the calls above order them, without
// a conversion.  -> false, result untouched, for any other type.
bool CONV_compare_same_type(const ValueDescriptor& a, const ValueDescriptor& b, int* result);

// Compares a BLOB (blob) with any value (other); installed by the blob
// level, which opens and reads blobs.  Until it is installed a blob
// comparison is `wish_list` + `datnotsup`.
using BlobComparisonRoutine = int (*)(const ValueDescriptor& blob, const ValueDescriptor& other,
                                      const ConversionErrors& errors);
void CONV_install_blob_comparison(BlobComparisonRoutine routine);  // null: none again

// A pool block held for a conversion and released when the holder dies.
class ConversionBlock {
public:
    ConversionBlock() = default;
    ConversionBlock(const ConversionBlock&) = delete;
    ConversionBlock& operator=(const ConversionBlock&) = delete;
    ~ConversionBlock() { reset(); }

    // A block of at least size bytes from the thread's default pool (the
    // engine context's, else the process's); any block held before is
    // released first.
    uint8_t* allocate(size_t size);
    void reset();
    uint8_t* get() const { return block_; }

private:
    uint8_t* block_ = nullptr;
};

// The value's text in the character set of text_type (127 resolved inside
// the engine): a text value of that set in place; a text value of another
// set converted by the character-set level into buffer, or, when it needs
// more than size bytes, into a block of its length + 4 held by allocated;
// any other value moved into buffer as a VARCHAR of text_type.  -> length.
size_t CONV_text_in_charset(const ValueDescriptor& value, int16_t text_type, const uint8_t** address, uint8_t* buffer,
                            size_t size, ConversionBlock& allocated, const ConversionErrors& errors);

// Room CONV_make_name needs: 32 bytes of name and a NUL.
inline constexpr size_t kObjectNameSize = 33;

// The value's text in UNICODE_FSS, at most 32 bytes, up to its first blank,
// NUL-terminated into buffer (kObjectNameSize bytes).
void CONV_make_name(const ValueDescriptor& value, char* buffer, const ConversionErrors& errors);
void CONV_make_name(const ValueDescriptor& value, char* buffer);

}  // namespace Kolvane
