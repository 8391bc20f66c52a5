// symbols.cpp: the SQL layer's hash table of symbols, its homonym chains,
// and the making of symbols.
#include "sql/base/symbols.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "common/config/utilities.h"
#include "common/threads/thread_support.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_pools.h"

namespace Kolvane {

namespace {

CriticalSection symbol_lock;
SqlSymbol** buckets = nullptr;  // kSqlHashBuckets heads; null while the table is not made

class SymbolHold {
public:
    SymbolHold() { THR_critsec_enter(&symbol_lock); }
    ~SymbolHold() { THR_critsec_leave(&symbol_lock); }
    SymbolHold(const SymbolHold&) = delete;
    SymbolHold& operator=(const SymbolHold&) = delete;
};

bool same_name(const SqlSymbol* symbol, const char* name, size_t length) {
    return symbol->length == length && std::memcmp(symbol->name, name, length) == 0;
}

SqlSymbol** bucket_of(const char* name, size_t length) { return &buckets[HSHD_hash(name, length)]; }

// Unlinks symbol from the chains of one bucket; -> whether it was there.
bool unlink(SqlSymbol** bucket, SqlSymbol* symbol) {
    for (SqlSymbol** head = bucket; *head; head = &(*head)->collision) {
        SqlSymbol* entry = *head;
        if (entry == symbol) {
            // A head leaves its place to its first homonym, which takes
            // over its collision link.
            if (SqlSymbol* homonym = entry->homonym) {
                homonym->collision = entry->collision;
                *head = homonym;
            } else {
                *head = entry->collision;
            }
            entry->collision = nullptr;
            entry->homonym = nullptr;
            return true;
        }
        for (SqlSymbol** link = &entry->homonym; *link; link = &(*link)->homonym) {
            if (*link == symbol) {
                *link = symbol->homonym;
                symbol->homonym = nullptr;
                return true;
            }
        }
    }
    return false;
}

SqlSymbol* make_symbol(BlockPool* pool, SqlDatabase* database, const char* name, size_t length, SqlSymbolType type,
                       void* object) {
    if (length > UINT16_MAX)
        DSQL_error_internal("symbol name too long");
    const size_t size = offsetof(SqlSymbol, name_copy) + length + 1;
    auto* symbol =
        static_cast<SqlSymbol*>(pool->allocate(size < sizeof(SqlSymbol) ? sizeof(SqlSymbol) : size, kSqlBlockSymbol));
    std::memset(symbol, 0, sizeof(SqlSymbol));
    if (length)
        std::memcpy(symbol->name_copy, name, length);
    symbol->name_copy[length] = '\0';
    symbol->name = symbol->name_copy;
    symbol->length = static_cast<uint16_t>(length);
    symbol->database = database;
    symbol->type = type;
    symbol->object = object;
    return symbol;
}

}  // namespace

void HSHD_create_table() {
    auto* table = static_cast<SqlSymbol**>(vtd__alloc(sizeof(SqlSymbol*) * kSqlHashBuckets));
    if (!table)
        throw std::bad_alloc();
    std::memset(table, 0, sizeof(SqlSymbol*) * kSqlHashBuckets);
    SymbolHold hold;
    if (buckets)
        vtd__dealloc(buckets);
    buckets = table;
}

void HSHD_free_table() {
    SqlSymbol** table = nullptr;
    {
        SymbolHold hold;
        table = buckets;
        buckets = nullptr;
    }
    if (table)
        vtd__dealloc(table);
}

bool HSHD_table_exists() {
    SymbolHold hold;
    return buckets != nullptr;
}

int HSHD_hash(const char* name, size_t length) {
    // 32-bit arithmetic that wraps, so long names hash the same on every
    // build; bytes count as signed.
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i)
        h = 2 * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(name[i])));
    const int64_t value = static_cast<int32_t>(h);
    return static_cast<int>((value < 0 ? -value : value) % kSqlHashBuckets);
}

void HSHD_add_symbol(SqlSymbol* symbol) {
    SymbolHold hold;
    if (!buckets)
        DSQL_error_internal("symbol table not made");
    SqlSymbol** bucket = bucket_of(symbol->name, symbol->length);
    for (SqlSymbol* entry = *bucket; entry; entry = entry->collision) {
        if (same_name(entry, symbol->name, symbol->length) &&
            (!symbol->database || entry->database == symbol->database)) {
            symbol->homonym = entry->homonym;
            entry->homonym = symbol;
            return;
        }
    }
    symbol->collision = *bucket;
    *bucket = symbol;
}

SqlSymbol* HSHD_find_symbol(const SqlDatabase* database, const char* name, size_t length, SqlSymbolType type,
                            int32_t version) {
    SymbolHold hold;
    if (!buckets)
        return nullptr;
    for (SqlSymbol* entry = *bucket_of(name, length); entry; entry = entry->collision) {
        if (entry->database != database || !same_name(entry, name, length))
            continue;
        for (SqlSymbol* homonym = entry; homonym; homonym = homonym->homonym) {
            if (homonym->type != type)
                continue;
            if (type == SqlSymbolType::keyword && homonym->keyword_version > version)
                continue;
            return homonym;
        }
        return nullptr;
    }
    return nullptr;
}

void HSHD_remove(SqlSymbol* symbol) {
    bool found = false;
    {
        SymbolHold hold;
        found = buckets && symbol && unlink(bucket_of(symbol->name, symbol->length), symbol);
    }
    if (!found)
        DSQL_error_text("HSHD_remove failed");
}

void HSHD_drop_database_symbols(const SqlDatabase* database) {
    SymbolHold hold;
    if (!buckets || !database)
        return;
    for (int i = 0; i < kSqlHashBuckets; ++i) {
        SqlSymbol** head = &buckets[i];
        while (*head) {
            SqlSymbol* entry = *head;
            // Homonyms first, then the head itself.
            for (SqlSymbol** link = &entry->homonym; *link;) {
                if ((*link)->database == database)
                    *link = (*link)->homonym;
                else
                    link = &(*link)->homonym;
            }
            if (entry->database != database) {
                head = &entry->collision;
                continue;
            }
            if (SqlSymbol* homonym = entry->homonym) {
                homonym->collision = entry->collision;
                *head = homonym;
            } else {
                *head = entry->collision;
            }
        }
    }
}

void HSHD_mark_elsewhere(const SqlDatabase* database, const char* name, size_t length, SqlSymbolType type,
                         uint16_t flag, SqlMarkRoutine mark) {
    if ((type != SqlSymbolType::relation && type != SqlSymbolType::procedure) || !database || !mark)
        return;
    SymbolHold hold;
    if (!buckets)
        return;
    for (SqlSymbol* entry = *bucket_of(name, length); entry; entry = entry->collision) {
        if (!entry->database || entry->database == database || !same_name(entry, name, length))
            continue;
        for (SqlSymbol* homonym = entry; homonym; homonym = homonym->homonym) {
            if (homonym->type == type)
                mark(homonym, flag);
        }
    }
}

SqlSymbol* SYMBOL_new(SqlDatabase* database, const char* name, size_t length, SqlSymbolType type, void* object) {
    BlockPool* pool = SQL_context()->default_pool;
    if (!pool)
        DSQL_error_internal("no pool for a symbol");
    SqlSymbol* symbol = make_symbol(pool, database, name, length, type, object);
    HSHD_add_symbol(symbol);
    return symbol;
}

SqlSymbol* SYMBOL_new_keyword(const char* name, size_t length, int32_t token, int32_t version, void* object) {
    BlockPool* pool = ALLD_permanent_pool();
    if (!pool)
        DSQL_error_internal("keywords loaded before the pools started");
    SqlSymbol* symbol = make_symbol(pool, nullptr, name, length, SqlSymbolType::keyword, object);
    symbol->keyword_token = token;
    symbol->keyword_version = version;
    HSHD_add_symbol(symbol);
    return symbol;
}

}  // namespace Kolvane
