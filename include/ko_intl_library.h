/*
 * ko_intl_library.h: the interface between the server and external
 * character-set code: the structures a library fills for a character set, a
 * text type or a converter, the routines it puts in them, and the lookup
 * entries the libraries and modules of the "intl" directory export.
 */
#ifndef KO_INTL_LIBRARY_H
#define KO_INTL_LIBRARY_H

/*
 * The server allocates a structure, sets every byte of it to 0 and hands it
 * to the library's init routine, which fills it and answers 0 (any other
 * answer: the object is unknown and the structure is thrown away).  The
 * layouts are those of this 64-bit host (LP64: pointers and size_t 8 bytes,
 * little-endian, natural alignment); the static checks at the end hold them.
 * The reserved words belong to the library: the server never reads or
 * writes them.  Texts the structures point at (names, the space character)
 * must stay valid while the library is loaded; the server keeps libraries
 * loaded for the life of the process.
 *
 * LibraryConverter (72 bytes)
 *   offset size field
 *   0      8    reserved
 *   8      2    id          converter id
 *   16     8    name        NUL-terminated
 *   24     2    source      character set converted from
 *   26     2    target      character set converted into
 *   32     8    convert     the conversion routine
 *   40     32   reserved_tail[4]
 *
 * LibraryCharset (224 bytes)
 *   0      8    reserved
 *   8      2    id          character-set id
 *   16     8    name
 *   24     1    min_bytes_per_char
 *   25     1    max_bytes_per_char
 *   26     1    space_length   bytes of the space character
 *   32     8    space          its bytes
 *   40     8    reserved_mid
 *   48     72   to_ucs2        LibraryConverter into UNICODE_UCS2 (8)
 *   120    72   from_ucs2      LibraryConverter from UNICODE_UCS2
 *   192    32   reserved_tail[4]
 *
 * LibraryCollation (232 bytes)
 *   0      8    reserved
 *   8      2    id          text type id (character set | collation << 8)
 *   16     8    name
 *   24     2    charset_id
 *   26     2    attribute   copied into the text type, not interpreted
 *   28     1    bytes_per_char  the most bytes one character takes
 *   32     16   reserved_mid[2]
 *   48     8    key_length        required
 *   56     8    string_to_key     required
 *   64     8    compare           required
 *   72     8    upper_char        required
 *   80     8    lower_char        required
 *   88     8    upper_string      required
 *   96     8    to_wide           may be null
 *   104    8    contains          may be null
 *   112    8    like              may be null
 *   120    8    matches           may be null
 *   128    8    matching2_check   may be null
 *   136    8    matching2_merge   may be null
 *   144    8    char_to_wide      may be null
 *   152    80   reserved_tail[10]
 *
 * A null optional routine is replaced by the server's own: the pattern
 * matchers that widen both strings with to_wide when the text type has it,
 * else the byte-wise ones (1 byte per character) or the 16-bit ones (2
 * bytes per character); text types without to_wide of any other width are
 * refused.  A text type without one of the required routines, or a
 * character set whose converters lack their routine, is not used.
 *
 * Lengths are byte counts.  16-bit characters lie in the machine's order.
 * Conversion answers in *error: 0 done, 1 the destination ran out
 * (*consumed says how far the source was used), 2 a character the target
 * set cannot hold, 3 malformed input.  A conversion with a null destination
 * answers the bytes the whole source may need.  compare answers a negative
 * number, 0 or a positive one.  The routines are called inside the server's
 * engine and must not block for long; they are called by one thread at a
 * time.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace Kolvane {
extern "C" {
#endif

/* Kinds of object asked of the libraries (LD_lookup, LD2_lookup). */
#define KO_INTL_KIND_TEXT_TYPE 54
#define KO_INTL_KIND_CHARSET 55
#define KO_INTL_KIND_CONVERTER 56

/* Conversion answers. */
#define KO_INTL_CONVERT_OK 0
#define KO_INTL_CONVERT_SHORT 1
#define KO_INTL_CONVERT_UNMAPPABLE 2
#define KO_INTL_CONVERT_MALFORMED 3

/* Any routine, as the lookups hand it over; cast to its real type. */
typedef void (*KoIntlRoutine)(void);

/* The init routine of one object: (structure, first id, second id) -> 0
 * when the structure has been filled.  The ids: a text type (text type id,
 * 0), a character set (character-set id, 0), a converter (target set,
 * source set). */
typedef int16_t (*KoIntlInit)(void* structure, uint16_t first_id, uint16_t second_id);

/* "LD_lookup" of kointl, "LD2_lookup" of kointl2: (kind, &init routine,
 * first id, second id) -> 0 when *init has been set for that object. */
typedef int16_t (*KoIntlLibraryLookup)(uint16_t kind, KoIntlRoutine* init, uint16_t first_id, uint16_t second_id);

/* "KO_CharSet_lookup", "KO_texttype_lookup", "KO_CsConvert_lookup" of a
 * character-set module: (first id, second id) -> the routine that makes the
 * object, or null.  That routine is called with (pool, first id, second id)
 * and builds the server's own object; modules that do so are built against
 * the server's C++ interface and are not described here. */
typedef KoIntlRoutine (*KoIntlModuleLookup)(uint16_t first_id, uint16_t second_id);

struct LibraryConverter;
struct LibraryCollation;

/* (structure, destination, destination length, source, source length,
 *  &error, &consumed) -> bytes written. */
typedef size_t (*KoIntlConvert)(struct LibraryConverter* self, uint8_t* destination, size_t destination_length,
                                const uint8_t* source, size_t source_length, uint16_t* error, size_t* consumed);

typedef struct LibraryConverter {
    uint64_t reserved;
    uint16_t id;
    const char* name;
    uint16_t source;
    uint16_t target;
    KoIntlConvert convert;
    void* reserved_tail[4];
} LibraryConverter;

typedef struct LibraryCharset {
    uint64_t reserved;
    uint16_t id;
    const char* name;
    uint8_t min_bytes_per_char;
    uint8_t max_bytes_per_char;
    uint8_t space_length;
    const uint8_t* space;
    void* reserved_mid;
    LibraryConverter to_ucs2;
    LibraryConverter from_ucs2;
    void* reserved_tail[4];
} LibraryCharset;

/* The routines of a text type; each gets the structure first.  The engine
 * context handed to the pattern routines is opaque to the library. */
typedef size_t (*KoIntlKeyLength)(struct LibraryCollation* self, size_t length);
typedef size_t (*KoIntlStringToKey)(struct LibraryCollation* self, size_t source_length, const uint8_t* source,
                                    size_t key_capacity, uint8_t* key, uint16_t key_flag);
typedef int (*KoIntlCompare)(struct LibraryCollation* self, size_t length1, const uint8_t* text1, size_t length2,
                             const uint8_t* text2);
typedef uint16_t (*KoIntlCaseChar)(struct LibraryCollation* self, uint16_t character);
typedef size_t (*KoIntlUpperString)(struct LibraryCollation* self, size_t source_length, const uint8_t* source,
                                    size_t destination_length, uint8_t* destination);
typedef size_t (*KoIntlToWide)(struct LibraryCollation* self, uint8_t* destination, size_t destination_length,
                               const uint8_t* source, size_t source_length, uint16_t* error, size_t* consumed);
typedef int (*KoIntlContains)(void* context, struct LibraryCollation* self, const uint8_t* value, size_t value_length,
                              const uint8_t* pattern, size_t pattern_length);
typedef int (*KoIntlLike)(void* context, struct LibraryCollation* self, const uint8_t* value, size_t value_length,
                          const uint8_t* pattern, size_t pattern_length, uint16_t escape);
typedef int (*KoIntlMatches)(void* context, struct LibraryCollation* self, const uint8_t* value, size_t value_length,
                             const uint8_t* pattern, size_t pattern_length);
typedef int (*KoIntlSleuthCheck)(void* context, struct LibraryCollation* self, uint16_t flags, const uint8_t* value,
                                 size_t value_length, const uint8_t* merged, size_t merged_length);
typedef size_t (*KoIntlSleuthMerge)(void* context, struct LibraryCollation* self, const uint8_t* pattern,
                                    size_t pattern_length, const uint8_t* control, size_t control_length,
                                    uint8_t* output, size_t output_length);
/* (structure, &code, string, remaining length) -> bytes of the first
 * character, -1 when the string holds no complete character. */
typedef int (*KoIntlCharToWide)(struct LibraryCollation* self, uint16_t* code, const uint8_t* text, size_t remaining);

typedef struct LibraryCollation {
    uint64_t reserved;
    uint16_t id;
    const char* name;
    uint16_t charset_id;
    uint16_t attribute;
    uint8_t bytes_per_char;
    void* reserved_mid[2];
    KoIntlKeyLength key_length;
    KoIntlStringToKey string_to_key;
    KoIntlCompare compare;
    KoIntlCaseChar upper_char;
    KoIntlCaseChar lower_char;
    KoIntlUpperString upper_string;
    KoIntlToWide to_wide;
    KoIntlContains contains;
    KoIntlLike like;
    KoIntlMatches matches;
    KoIntlSleuthCheck matching2_check;
    KoIntlSleuthMerge matching2_merge;
    KoIntlCharToWide char_to_wide;
    void* reserved_tail[10];
} LibraryCollation;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(void*) == 8, "the external character-set interface is laid out for LP64");
static_assert(sizeof(LibraryConverter) == 72 && offsetof(LibraryConverter, id) == 8 &&
                  offsetof(LibraryConverter, name) == 16 && offsetof(LibraryConverter, source) == 24 &&
                  offsetof(LibraryConverter, target) == 26 && offsetof(LibraryConverter, convert) == 32,
              "LibraryConverter layout");
static_assert(sizeof(LibraryCharset) == 224 && offsetof(LibraryCharset, id) == 8 &&
                  offsetof(LibraryCharset, name) == 16 && offsetof(LibraryCharset, min_bytes_per_char) == 24 &&
                  offsetof(LibraryCharset, max_bytes_per_char) == 25 && offsetof(LibraryCharset, space_length) == 26 &&
                  offsetof(LibraryCharset, space) == 32 && offsetof(LibraryCharset, to_ucs2) == 48 &&
                  offsetof(LibraryCharset, from_ucs2) == 120,
              "LibraryCharset layout");
static_assert(sizeof(LibraryCollation) == 232 && offsetof(LibraryCollation, id) == 8 &&
                  offsetof(LibraryCollation, name) == 16 && offsetof(LibraryCollation, charset_id) == 24 &&
                  offsetof(LibraryCollation, attribute) == 26 && offsetof(LibraryCollation, bytes_per_char) == 28 &&
                  offsetof(LibraryCollation, key_length) == 48 && offsetof(LibraryCollation, to_wide) == 96 &&
                  offsetof(LibraryCollation, char_to_wide) == 144,
              "LibraryCollation layout");
}  // namespace Kolvane
#else
_Static_assert(sizeof(void*) == 8, "the external character-set interface is laid out for LP64");
_Static_assert(sizeof(LibraryConverter) == 72, "LibraryConverter layout");
_Static_assert(sizeof(LibraryCharset) == 224, "LibraryCharset layout");
_Static_assert(sizeof(LibraryCollation) == 232, "LibraryCollation layout");
#endif

#endif /* KO_INTL_LIBRARY_H */
