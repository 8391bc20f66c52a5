// sql_strings.cpp: making SqlString records in the context's default pool.
#include "sql/base/sql_strings.h"

#include <cstddef>
#include <cstring>

#include "sql/base/sql_context.h"
#include "sql/base/sql_pools.h"

namespace Kolvane {

// Makes SqlString records as single blocks, header and text together, in the context's default
// pool, so a pushed SqlContext with a pool is needed. The two short makers only work out the
// length and pass tag 0.
SqlString* SQLSTR_new(const char* bytes, size_t length, int32_t tag) {
    // The text starts at offset 12: 10 characters need 23 bytes, while 2 need 15 and get the full
    // 16.
    const size_t size = offsetof(SqlString, text) + length + 1;
    auto* string = static_cast<SqlString*>(
        ALLD_allocate_zeroed(size < sizeof(SqlString) ? sizeof(SqlString) : size, kSqlBlockString));
    string->tag = tag;
    string->length = static_cast<uint32_t>(length);
    if (bytes && length)
        std::memcpy(string->text, bytes, length);
    string->text[length] = '\0';
    return string;
}

SqlString* SQLSTR_from_bytes(const char* bytes, size_t length) { return SQLSTR_new(bytes, length, 0); }

SqlString* SQLSTR_from_text(const char* text) { return SQLSTR_new(text, text ? std::strlen(text) : 0, 0); }

}  // namespace Kolvane
