// symbol_table.cpp: the database's symbol table.
#include "engine/requests/external/symbol_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

constexpr int kSymbolBugcheck = 164;
constexpr int16_t kSymbolTableBlockType = 48;

DatabaseRecord* thread_database() {
    EngineContext* context = ENG_current_context();
    return context ? context->database : nullptr;
}

EngineSymbolTable* table_of(DatabaseRecord* database, bool make) {
    if (!database)
        return nullptr;
    if (!database->symbols && make) {
        BlockPool* pool = database->permanent_pool ? database->permanent_pool : MEM_default_pool();
        database->symbols = new (pool->allocate(sizeof(EngineSymbolTable), kSymbolTableBlockType)) EngineSymbolTable{};
    }
    return database->symbols;
}

bool same_name(const EngineSymbol* symbol, const char* name) { return std::strcmp(symbol->name, name) == 0; }

}  // namespace

int SYM_hash(const char* name) {
    uint32_t h = 0;
    for (const char* p = name; p && *p; ++p) {
        int32_t c = static_cast<signed char>(*p);
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        h = static_cast<uint32_t>(c) + 2 * h;
    }
    const int64_t value = static_cast<int32_t>(h);
    return static_cast<int>(std::llabs(value) % kSymbolBuckets);
}

void SYM_insert(EngineSymbol* symbol) {
    EngineSymbolTable* table = table_of(thread_database(), true);
    if (!table)
        ERRS_raise_bugcheck(kSymbolBugcheck);
    EngineSymbol*& bucket = table->buckets[SYM_hash(symbol->name)];
    for (EngineSymbol* member = bucket; member; member = member->next) {
        if (same_name(member, symbol->name)) {
            symbol->homonym = member->homonym;
            member->homonym = symbol;
            symbol->next = nullptr;
            return;
        }
    }
    symbol->next = bucket;
    symbol->homonym = nullptr;
    bucket = symbol;
}

EngineSymbol* SYM_lookup(const char* name) {
    EngineSymbolTable* table = table_of(thread_database(), false);
    if (!table || !name)
        return nullptr;
    for (EngineSymbol* member = table->buckets[SYM_hash(name)]; member; member = member->next)
        if (same_name(member, name))
            return member;
    return nullptr;
}

void SYM_remove(EngineSymbol* symbol) {
    EngineSymbolTable* table = table_of(thread_database(), false);
    if (!table || !symbol)
        ERRS_raise_bugcheck(kSymbolBugcheck);
    for (EngineSymbol** link = &table->buckets[SYM_hash(symbol->name)]; *link; link = &(*link)->next) {
        EngineSymbol* member = *link;
        if (member == symbol) {
            if (EngineSymbol* first = member->homonym) {
                first->next = member->next;
                *link = first;
            } else {
                *link = member->next;
            }
            return;
        }
        for (EngineSymbol** homonym = &member->homonym; *homonym; homonym = &(*homonym)->homonym) {
            if (*homonym == symbol) {
                *homonym = symbol->homonym;
                return;
            }
        }
    }
    ERRS_raise_bugcheck(kSymbolBugcheck);
}

}  // namespace Kolvane
