// symbol_table.h: the symbol table of a database: named objects (the
// external functions the request layer has described) in 101 hash buckets,
// with homonyms chained behind the first symbol of a name.
#pragma once

// The table belongs to the thread's database (DatabaseRecord::symbols),
// made empty in its permanent pool on first insert; symbols are made by the
// caller (in the same pool) and stay the caller's: the table only links
// them.  Used inside the engine scheduler only; no lock of its own.
//
// Names are compared exactly (case matters), but the hash folds ASCII
// letters, so names that differ only in case share a bucket.

#include <cstdint>

#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

inline constexpr int kSymbolBuckets = 101;

enum class SymbolKind : int16_t {
    function = 2,  // object: the FunctionBlock of an external function
};

struct EngineSymbol {
    const char* name = nullptr;  // NUL-terminated
    SymbolKind kind = SymbolKind::function;
    void* object = nullptr;
    EngineSymbol* next = nullptr;     // next symbol of the bucket
    EngineSymbol* homonym = nullptr;  // next symbol of the same name
};

struct EngineSymbolTable {
    EngineSymbol* buckets[kSymbolBuckets] = {};
};

// Bucket of a name: h = c + 2h over its bytes (signed, letters a to z
// folded to upper case, 32-bit wrapping), then |h| mod 101.  "" gives 0.
int SYM_hash(const char* name);

// Enters the symbol in the thread's database's table: behind the first
// symbol of the same name as its first homonym, else at the bucket's front.
// Without a database: bugcheck 164.
void SYM_insert(EngineSymbol* symbol);

// The first symbol of exactly that name, or null (also without a database).
EngineSymbol* SYM_lookup(const char* name);

// Takes the symbol out (a chain member is replaced by its first homonym).
// A symbol that is not in the table is an internal error: bugcheck 164.
void SYM_remove(EngineSymbol* symbol);

}  // namespace Kolvane
