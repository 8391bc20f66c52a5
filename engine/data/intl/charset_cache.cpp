// charset_cache.cpp: finding character sets, text types and converters.
#include "engine/data/intl/charset_cache.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/memory/scope_guard.h"
#include "engine/data/intl/builtin_charsets.h"
#include "engine/data/intl/builtin_collations.h"
#include "engine/data/values/text_bytes.h"
#include "engine/shared/objects/engine_records.h"

namespace Kolvane {

// The cache's character sets by id.
struct CharsetVector {
    // The index is the character set id. A null slot means that no entry has been made, either
    // because nobody asked or because no source knew the id.
    PoolArray<CharsetCacheEntry*> entries;
};

namespace {

// Spare slots added with each growth: covering index 3 of an empty array gives 13 slots.
constexpr size_t kGrowth = 10;
constexpr int16_t kCacheBlockType = PoolObject::kIntlBlockType;

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// table filled in before it was installed.
std::atomic<const ExternalCharsetSources*> external_sources{nullptr};

// Guards process_cache and what hangs from it. It is recursive so that a call that comes back into
// the cache on the same thread, while a CacheAccess is alive, does not block on itself.
std::recursive_mutex process_lock;
CharsetVector* process_cache = nullptr;

// The cache the calling thread uses, with the process cache's lock held
// while it is that one.
class CacheAccess {
public:
    // Chooses the cache and creates it on first use. The database branch returns before the lock
    // is taken; a database without a permanent pool falls through to the process cache.
    CacheAccess() {
        const EngineContext* context = ENG_current_context();
        DatabaseRecord* database = context ? context->database : nullptr;
        if (database && database->permanent_pool) {
            pool_ = database->permanent_pool;
            if (!database->charsets)
                database->charsets = make_vector(pool_);
            cache_ = database->charsets;
            return;
        }
        // Taken before process_cache is tested, so two threads cannot both create it, and held
        // until this object goes, which covers the whole lookup and insertion.
        lock_.emplace(process_lock);
        pool_ = MEM_default_pool();
        if (!process_cache)
            process_cache = make_vector(pool_);
        cache_ = process_cache;
    }

    CharsetVector& cache() { return *cache_; }
    BlockPool* pool() const { return pool_; }

private:
    static CharsetVector* make_vector(BlockPool* pool) {
        auto* vector = new (pool->allocate(sizeof(CharsetVector), kCacheBlockType)) CharsetVector{};
        // Must be set before the first cover, which allocates from it.
        vector->entries.pool = pool;
        return vector;
    }

    // Stays empty for a database's cache.
    std::optional<std::unique_lock<std::recursive_mutex>> lock_;
    BlockPool* pool_ = nullptr;
    CharsetVector* cache_ = nullptr;
};

uint16_t resolve(uint16_t charset) {
    return charset == kAttachmentCharset ? CONV_resolve_charset(charset, CONV_engine_errors()) : charset;
}

// Built-in sets are asked first, so an external source cannot replace one. The table and each
// function in it may be null.
CharsetMaker find_charset_maker(uint16_t id) {
    if (CharsetMaker maker = INTL_builtin_charset_maker(id))
        return maker;
    const ExternalCharsetSources* sources = external_sources.load(std::memory_order_acquire);
    return sources && sources->charset ? sources->charset(id) : nullptr;
}

// The full text type is passed on, collation number included.
CollationMaker find_collation_maker(uint16_t text_type) {
    if (CollationMaker maker = INTL_builtin_texttype_maker(text_type))
        return maker;
    const ExternalCharsetSources* sources = external_sources.load(std::memory_order_acquire);
    return sources && sources->text_type ? sources->text_type(text_type) : nullptr;
}

ConverterMaker find_converter_maker(uint16_t from, uint16_t to) {
    if (ConverterMaker maker = INTL_builtin_converter_maker(from, to))
        return maker;
    const ExternalCharsetSources* sources = external_sources.load(std::memory_order_acquire);
    return sources && sources->converter ? sources->converter(from, to) : nullptr;
}

// Finds the entry or makes it. An unknown id leaves its slot null and is not noted, so the sources
// are asked again next time.
CharsetCacheEntry* entry_in(CacheAccess& access, uint16_t id) {
    PoolArray<CharsetCacheEntry*>& entries = access.cache().entries;
    if (CharsetCacheEntry* entry = entries.at(id))
        return entry;
    // Grown before the maker runs, so that running out of memory here leaves no new object behind.
    entries.cover(id);
    const CharsetMaker maker = find_charset_maker(id);
    if (!maker)
        return nullptr;
    CharsetObject* charset = maker(access.pool(), id);
    if (!charset)
        return nullptr;
    // Deletes the character set if allocating its entry throws. After dismiss the entry takes it
    // over, and nothing from there on allocates.
    auto undo = make_scope_guard([charset] { delete charset; });
    auto* entry = new (access.pool()->allocate(sizeof(CharsetCacheEntry), kCacheBlockType)) CharsetCacheEntry{};
    undo.dismiss();
    entry->charset = charset;
    entry->converters.pool = access.pool();
    entry->collations.pool = access.pool();
    entry->targets_without_converter.pool = access.pool();
    // Stored last, so a lookup finds only finished entries.
    entries.data[id] = entry;
    return entry;
}

// For conversions to or from UNICODE_UCS2 this returns the converter that the character set object
// already holds, not a new one. The source entry stays valid when entry_in grows the array,
// because the array holds pointers to entries allocated separately.
ConverterObject* make_converter(CacheAccess& access, CharsetCacheEntry* source, uint16_t to, uint16_t from) {
    if (to == kPivotCharset)
        return source->charset->to_ucs2;
    if (from == kPivotCharset) {
        CharsetCacheEntry* target = entry_in(access, to);
        return target ? target->charset->from_ucs2 : nullptr;
    }
    const ConverterMaker maker = find_converter_maker(from, to);
    return maker ? maker(access.pool(), from, to) : nullptr;
}

}  // namespace

// The new block is allocated before the old one is released, which keeps the array intact if
// allocation throws. Elements are moved with memcpy, so T must be trivially copyable. Afterwards
// size counts all the slots, including those still zero.
template <class T>
void PoolArray<T>::cover(size_t index) {
    if (index < size)
        return;
    const size_t wanted = index + kGrowth;
    if (wanted > capacity) {
        T* grown = static_cast<T*>(pool->allocate(wanted * sizeof(T), kCacheBlockType));
        if (size)
            std::memcpy(static_cast<void*>(grown), data, size * sizeof(T));
        if (data)
            BlockPool::release(data);
        data = grown;
        capacity = wanted;
    }
    for (size_t i = size; i < wanted; ++i)
        data[i] = T{};
    size = wanted;
}

template <class T>
void PoolArray<T>::push_back(T value) {
    if (size == capacity) {
        // cover raises size to the new slot count, so the real count is put back. With 10 of 10
        // used, cover(10) makes 20 slots, size returns to 10 and the value goes into slot 10.
        const size_t used = size;
        cover(size);  // grows by kGrowth; the new slots are zero
        size = used;
    }
    data[size++] = value;
}

// The member functions are defined in this source file, so each element type used elsewhere needs
// its instantiation here.
template struct PoolArray<ConverterObject*>;
template struct PoolArray<CollationObject*>;
template struct PoolArray<uint16_t>;
template struct PoolArray<CharsetCacheEntry*>;

// Keeps the pointer, not a copy. Converters already noted as missing in a cache stay missing after
// a later installation.
void CSET_install_external_sources(const ExternalCharsetSources* sources) {
    external_sources.store(sources, std::memory_order_release);
}

uint16_t CSET_charset_of(uint16_t text_type) {
    if (text_type == kAttachmentCharset)
        return resolve(kAttachmentCharset);
    return static_cast<uint16_t>(text_type & 0xFF);
}

CharsetCacheEntry* CSET_charset_entry(uint16_t charset_id) {
    CacheAccess access;
    return entry_in(access, resolve(charset_id));
}

CharsetObject* CSET_charset_object(uint16_t charset_id) {
    const CharsetCacheEntry* entry = CSET_charset_entry(charset_id);
    return entry ? entry->charset : nullptr;
}

// The low byte picks the character set's entry and the high byte the slot in its collations: 515
// (0x0203) is collation 2 of set 3.
CollationObject* CSET_text_type_object(uint16_t text_type) {
    if (text_type == kAttachmentCharset)
        text_type = resolve(kAttachmentCharset);
    CacheAccess access;
    CharsetCacheEntry* entry = entry_in(access, resolve(static_cast<uint16_t>(text_type & 0xFF)));
    if (!entry)
        return nullptr;
    const size_t collation = text_type >> 8;
    if (CollationObject* known = entry->collations.at(collation))
        return known;
    const CollationMaker maker = find_collation_maker(text_type);
    if (!maker)
        return nullptr;
    CollationObject* made = maker(access.pool(), text_type);
    if (!made)
        return nullptr;
    // Here the object exists before the array grows, so it is deleted if cover throws.
    auto undo = make_scope_guard([made] { delete made; });
    entry->collations.cover(collation);
    undo.dismiss();
    entry->collations.data[collation] = made;
    return made;
}

// Asking has a side effect: a text type that exists is made and cached.
bool CSET_text_type_exists(uint16_t text_type) { return CSET_text_type_object(text_type) != nullptr; }

// The target comes first here, while the makers take the source first. Both ids are resolved
// beforehand, so the lists hold real set ids and not 127.
ConverterObject* CSET_find_converter(uint16_t to, uint16_t from) {
    to = resolve(to);
    from = resolve(from);
    CacheAccess access;
    CharsetCacheEntry* source = entry_in(access, from);
    if (!source)
        return nullptr;
    // Elements are used without a null test; this relies on the list being filled by push_back
    // alone, which keeps size at the number of stored converters.
    for (size_t i = 0; i < source->converters.size; ++i)
        if (source->converters.data[i]->to == to)
            return source->converters.data[i];
    for (size_t i = 0; i < source->targets_without_converter.size; ++i)
        if (source->targets_without_converter.data[i] == to)
            return nullptr;
    ConverterObject* converter = make_converter(access, source, to, from);
    if (!converter) {
        source->targets_without_converter.push_back(to);
        return nullptr;
    }
    source->converters.push_back(converter);
    return converter;
}

void CSET_reset_process_cache() {
    // Forgetting the cache also forgets the converters noted as missing. Databases' own caches are
    // not touched.
    std::lock_guard<std::recursive_mutex> guard(process_lock);
    process_cache = nullptr;  // its blocks stay in the process pool
}

}  // namespace Kolvane
