// charset_cache.h: the character-set cache of a database: its character
// sets, text types and converters made on first use (built-in ones first,
// then the external sources the request layer installs) and kept while the
// database is open.
#pragma once

// Where objects live: a thread inside the engine whose database has a
// permanent pool uses that database's cache (DatabaseRecord::charsets), made
// in that pool; the objects live until the pool goes, nothing is ever taken
// out of the cache, so a pointer handed out stays valid while the database
// is open.  Any other thread (tools, tests, an engine context without a
// database) uses one cache of the process, in the process's pool, under a
// lock of its own.  A database's cache is used only inside the engine
// scheduler and takes no lock.
//
// Lookup order for an object not yet in the cache: the built-in makers
// (builtin_charsets.h, builtin_collations.h), then the installed external
// sources; an id no source knows gives null (and for a converter is noted,
// so it is never looked for again in that cache).
//
// Character set 127 (and text type 127) stands for the current
// attachment's character set (NONE without an attachment).

#include <cstddef>
#include <cstdint>

#include "engine/data/intl/intl_objects.h"

namespace Kolvane {

inline constexpr uint16_t kAttachmentCharset = 127;
// The text type of UNICODE_UCS2 through which indirect conversions pass.
inline constexpr uint16_t kPivotCharset = CS_UNICODE_UCS2;

// A growable array in a pool (pointers and ids only).  New slots are zero.
template <class T>
struct PoolArray {
    BlockPool* pool = nullptr;
    T* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    T at(size_t index) const { return index < size ? data[index] : T{}; }
    // Makes index valid: the array grows to index + 10 slots when it is
    // shorter.  Throws std::bad_alloc (the array unchanged) when the pool
    // has no memory.
    void cover(size_t index);
    void push_back(T value);
};

// One character set of a cache.
struct CharsetCacheEntry {
    CharsetObject* charset = nullptr;
    PoolArray<ConverterObject*> converters;  // searched in order by target
    PoolArray<CollationObject*> collations;  // by collation number (text type >> 8)
    PoolArray<uint16_t> targets_without_converter;
};

// The sources outside the engine (character-set modules and libraries,
// external functions), installed once by the request layer; each answers a
// maker or null.  Null: only the built-in objects are known.  The table
// must outlive every lookup.
struct ExternalCharsetSources {
    CharsetMaker (*charset)(uint16_t charset_id);
    CollationMaker (*text_type)(uint16_t text_type);
    ConverterMaker (*converter)(uint16_t from, uint16_t to);
};
void CSET_install_external_sources(const ExternalCharsetSources* sources);

// The character set of a text type: 127 the attachment's, else the low byte.
uint16_t CSET_charset_of(uint16_t text_type);

// The cache's entry for a character set, made on first use; null when no
// source knows the id.
CharsetCacheEntry* CSET_charset_entry(uint16_t charset_id);
CharsetObject* CSET_charset_object(uint16_t charset_id);

// The text type's collation, made on first use; null when unknown (a caller
// that cannot go on without it reports the error).
CollationObject* CSET_text_type_object(uint16_t text_type);
bool CSET_text_type_exists(uint16_t text_type);

// The converter from one set into another: the source set's own for
// UNICODE_UCS2 targets, the target set's for UNICODE_UCS2 sources, else a
// direct one; null when there is none (the caller then goes through
// UNICODE_UCS2).
ConverterObject* CSET_find_converter(uint16_t to, uint16_t from);

// Forgets the process's cache (tests: the external sources changed).  Only
// while no other thread uses it; pointers from it are invalid afterwards.
void CSET_reset_process_cache();

}  // namespace Kolvane
