// symbols.h: the SQL layer's process-wide symbol table: keywords, cursor
// names and the cached catalogue objects of every database, found by name.
#pragma once

// 211 buckets, chained through each symbol's collision link.  Symbols of the
// same name and owner hang off the first one through their homonym links
// (a keyword and a cursor of the same name, a relation and a procedure of
// the same name on one database).  Names are compared byte for byte,
// case-sensitively.  Every bucket walk runs under the symbol lock, a leaf
// lock never held across an API call.
//
// Ownership: a symbol lives in the pool of what it names (keywords in the
// permanent pool); the table only links them.  A database's symbols are
// unlinked (HSHD_drop_database_symbols) before its pool goes, a cursor's
// when its statement is released.

#include <cstddef>
#include <cstdint>

namespace Kolvane {

struct SqlDatabase;

enum class SqlSymbolType : int32_t {
    cursor = 1,
    keyword = 2,
    relation = 4,
    function = 7,
    procedure = 8,
    intl = 9,  // a character set or a collation
};

struct SqlSymbol {
    SqlDatabase* database;  // owner; null for keywords
    const char* name;       // points at the copy after the record
    uint16_t length;
    SqlSymbolType type;
    int32_t keyword_token;    // keywords only
    void* object;             // what it names (a keyword: an SqlString of its text)
    SqlSymbol* collision;     // next symbol of the bucket
    SqlSymbol* homonym;       // next symbol of the same name and owner
    int32_t keyword_version;  // keywords: 1 every dialect, 2 parser version 2 and up
    char name_copy[4];        // length + 1 bytes in the block
};

inline constexpr int kSqlHashBuckets = 211;

// Makes the table (all buckets empty); the symbol lock is initialised on
// the first call.  Throws std::bad_alloc.
void HSHD_create_table();

// Empties the buckets and frees the table; the symbols go with their pools.
void HSHD_free_table();

// Whether the table exists.
bool HSHD_table_exists();

// h = 2h + byte (bytes as signed 8-bit values), |h| mod 211; 0 for "".
int HSHD_hash(const char* name, size_t length);

// Links the symbol: after the first symbol of its bucket with the same name
// and owner (any owner when it has none) in that one's homonym chain, else
// at the head of the bucket.
void HSHD_add_symbol(SqlSymbol* symbol);

// The first symbol with this owner and name, then along its homonyms the
// first of the type; a keyword whose version is above version is not
// found.  -> null when there is none.
SqlSymbol* HSHD_find_symbol(const SqlDatabase* database, const char* name, size_t length, SqlSymbolType type,
                            int32_t version);

// Unlinks the symbol: a bucket head is replaced by its first homonym (which
// takes over its collision link), else by the next collision entry; a
// homonym leaves its chain.  A symbol that is nowhere in the table:
// DSQL_error_text "HSHD_remove failed".
void HSHD_remove(SqlSymbol* symbol);

// Unlinks every symbol the database owns.
void HSHD_drop_database_symbols(const SqlDatabase* database);

// How a relation or procedure record receives the flag of
// HSHD_mark_elsewhere (the catalogue cache installs it).
using SqlMarkRoutine = void (*)(SqlSymbol* symbol, uint16_t flag);

// For type relation or procedure and a database that is not null: every
// symbol of this name owned by another database (not null) has each
// homonym of the type passed to mark with the flag.  Other types do
// nothing.
void HSHD_mark_elsewhere(const SqlDatabase* database, const char* name, size_t length, SqlSymbolType type,
                         uint16_t flag, SqlMarkRoutine mark);

// A symbol with its own copy of the name in the context's default pool,
// owner, type and object set, already added.  Throws std::bad_alloc.
SqlSymbol* SYMBOL_new(SqlDatabase* database, const char* name, size_t length, SqlSymbolType type, void* object);

// A keyword symbol in the permanent pool (no owner), already added.
SqlSymbol* SYMBOL_new_keyword(const char* name, size_t length, int32_t token, int32_t version, void* object);

}  // namespace Kolvane
