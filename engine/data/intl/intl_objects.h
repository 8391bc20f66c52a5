// intl_objects.h: the three kinds of object every character-set dependent
// operation goes through (CharsetObject, CollationObject, ConverterObject),
// the answers of a conversion, and the makers that build objects in a pool.
#pragma once

// Objects are made in a pool (a database's permanent pool, or the process's
// default pool outside a database) with `new (pool) T(...)` and destroyed
// with `delete`: the deleting destructor gives the block back to the pool it
// came from.  Whoever made an object owns it; the character-set cache keeps
// what it made until its pool goes.
//
// Lengths are byte counts of any size: no operation here cuts a text to 16
// bits.  16-bit characters (UNICODE_UCS2, the wide forms of the string
// predicates) lie in the machine's byte order.

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/memory/memory_pool.h"

namespace Kolvane {

// Character sets the engine knows without any external library.
inline constexpr uint16_t CS_BINARY = 1;  // the octets set under its own name
inline constexpr uint16_t CS_UNICODE_UCS2 = 8;

// How a conversion ended.  The numbers are those the external libraries
// report as well.
enum class ConvertResult : uint16_t {
    ok = 0,
    short_target = 1,  // the destination ran out; consumed says how far the source was used
    unmappable = 2,    // a character with no equivalent in the target set
    malformed = 3,     // the source holds a byte sequence its set does not allow
};

// A block of a pool with a deleting destructor that returns it there.
class PoolObject {
public:
    static void* operator new(size_t size, BlockPool* pool) { return pool->allocate(size, kIntlBlockType); }
    // Called when a constructor throws after the placement form.
    static void operator delete(void* block, BlockPool*) { BlockPool::release(block); }
    static void operator delete(void* block) { BlockPool::release(block); }

    virtual ~PoolObject() = default;

    // Block type of every object made here.
    static constexpr int16_t kIntlBlockType = 21;

protected:
    PoolObject() = default;
    PoolObject(const PoolObject&) = delete;
    PoolObject& operator=(const PoolObject&) = delete;
};

// Converts text of one character set into another.
class ConverterObject : public PoolObject {
public:
    // Converts source into destination while both have room and returns the
    // bytes written; *consumed gets the source bytes used, *error how it
    // ended (short_target when source is left over and nothing else went
    // wrong).  It stops at the first character it cannot convert, having
    // written and consumed what came before.  With a null destination it
    // reads nothing, converts nothing and returns the bytes the whole source
    // may need (an upper bound); *error is ok, *consumed 0.  Never throws.
    virtual size_t convert(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                           ConvertResult* error, size_t* consumed) const = 0;

    uint16_t id = 0;        // 0 for the built-in converters
    const char* name = "";  // "DIRECT" for the built-in ones
    uint16_t from = 0;      // source character set
    uint16_t to = 0;        // target character set

protected:
    ConverterObject(uint16_t id_value, const char* name_value, uint16_t from_set, uint16_t to_set)
        : id(id_value), name(name_value), from(from_set), to(to_set) {}
};

// One character set: its name, the widths of its characters, its space
// character, and its converters to and from UNICODE_UCS2 (either may be
// null: UNICODE_UCS2 itself has none).  Owns both converters.
class CharsetObject : public PoolObject {
public:
    CharsetObject(uint16_t id_value, const char* name_value, uint8_t min_bytes, uint8_t max_bytes,
                  uint8_t space_length_value, const uint8_t* space_value)
        : id(id_value),
          name(name_value),
          min_bytes_per_char(min_bytes),
          max_bytes_per_char(max_bytes),
          space_length(space_length_value),
          space(space_value) {}
    ~CharsetObject() override;

    uint16_t id;
    const char* name;  // owned by whoever made the object (a static text for the built-ins)
    uint8_t min_bytes_per_char;
    uint8_t max_bytes_per_char;
    uint8_t space_length;  // bytes of the space character
    const uint8_t* space;  // its bytes
    ConverterObject* to_ucs2 = nullptr;
    ConverterObject* from_ucs2 = nullptr;
};

// One text type (a collation of a character set): keys, comparison, case,
// the widening into 16-bit characters and the string predicates.
class CollationObject : public PoolObject {
public:
    // Bytes of the key string_to_key makes from a text of length bytes.
    virtual size_t key_length(size_t length) const = 0;
    // Writes the key of source into key (at most key_capacity bytes) and
    // returns its length.  key_flag comes unchanged from the caller.
    virtual size_t string_to_key(size_t source_length, const uint8_t* source, size_t key_capacity, uint8_t* key,
                                 uint16_t key_flag) const = 0;
    // -1, 0 or 1.
    virtual int compare(size_t length1, const uint8_t* text1, size_t length2, const uint8_t* text2) const = 0;
    virtual uint16_t upper_char(uint16_t character) const = 0;
    virtual uint16_t lower_char(uint16_t character) const = 0;
    // Upper-cases at most destination_length bytes of source into
    // destination (which may be source itself); -> the bytes written.
    virtual size_t upper_string(size_t source_length, const uint8_t* source, size_t destination_length,
                                uint8_t* destination) const = 0;
    // The text as 16-bit characters, as ConverterObject::convert.
    virtual size_t to_wide(uint8_t* destination, size_t destination_length, const uint8_t* source, size_t source_length,
                           ConvertResult* error, size_t* consumed) const = 0;
    // The string predicates (string_predicates.h, sleuth_patterns.h say what
    // each answers).  like posts `like_escape_invalid` for a bad escape;
    // matching2_merge posts `arith_except` when the output does not fit.
    virtual bool contains(const uint8_t* value, size_t value_length, const uint8_t* pattern,
                          size_t pattern_length) const = 0;
    virtual bool like(const uint8_t* value, size_t value_length, const uint8_t* pattern, size_t pattern_length,
                      uint16_t escape) const = 0;
    virtual bool matches(const uint8_t* value, size_t value_length, const uint8_t* pattern,
                         size_t pattern_length) const = 0;
    virtual bool matching2_check(uint16_t flags, const uint8_t* value, size_t value_length, const uint8_t* merged,
                                 size_t merged_length) const = 0;
    virtual size_t matching2_merge(const uint8_t* pattern, size_t pattern_length, const uint8_t* control,
                                   size_t control_length, uint8_t* output, size_t output_length) const = 0;
    // The first character of text as a 16-bit code in *code; -> the bytes it
    // takes, or -1 when text holds no complete character (nothing stored).
    virtual int char_to_wide(uint16_t* code, const uint8_t* text, size_t remaining) const = 0;

    uint16_t id;  // the text type: character set | collation << 8
    const char* name;
    uint16_t charset_id;
    uint16_t attribute = 0;  // copied from an external library's structure; 0 for the built-ins
    uint8_t bytes_per_char;  // the most bytes one character takes

protected:
    CollationObject(uint16_t id_value, const char* name_value, uint16_t charset, uint8_t bytes)
        : id(id_value), name(name_value), charset_id(charset), bytes_per_char(bytes) {}
};

// Makers: each builds its object in the pool and returns it (null when it
// cannot), throwing std::bad_alloc when the pool has no memory and leaving
// nothing behind then.
using CharsetMaker = CharsetObject* (*)(BlockPool* pool, uint16_t charset_id);
using CollationMaker = CollationObject* (*)(BlockPool* pool, uint16_t text_type);
using ConverterMaker = ConverterObject* (*)(BlockPool* pool, uint16_t from, uint16_t to);

}  // namespace Kolvane
