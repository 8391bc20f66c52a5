// sql_strings.h: SqlString, the counted and NUL-terminated text the SQL
// layer keeps names, literal texts and BLR buffers in, and its makers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Kolvane {

// Block type 12 in the pool of whoever owns it.  The characters follow the
// header in the same block, with a NUL after the last.
struct SqlString {
    int32_t tag;      // 0 when made; the parser marks quoted names here
    int32_t spare;    // kept 0
    uint32_t length;  // bytes of text, the NUL not counted
    char text[4];     // length + 1 bytes in the block

    std::string_view view() const { return {text, length}; }
};

// Tag of a double-quoted identifier (the case is as written).
inline constexpr int32_t kSqlStringQuoted = 1;

// A string of length bytes (copied when bytes is not null, else zeroed) in
// the context's default pool.  Throws std::bad_alloc.
SqlString* SQLSTR_new(const char* bytes, size_t length, int32_t tag);
SqlString* SQLSTR_from_bytes(const char* bytes, size_t length);
SqlString* SQLSTR_from_text(const char* text);

}  // namespace Kolvane
