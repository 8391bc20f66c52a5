/* ko_test_intl.c: a character-set library for the external character-set
 * tests, built as kointl.so (entry LD_lookup) and, with KO_TEST_SECOND, as
 * kointl2.so (entry LD2_lookup).  It also exports the module entries, which
 * count their calls, so that a test can show they are never asked of it.
 *
 * kointl knows:
 *   set 100 "KO_TEST_LATIN": one byte per character, blank space, bytes are
 *           their 16-bit codes (codes above 255 cannot be held)
 *   text type 100 (collation 0) "KO_TEST_LATIN": bytes in order, blank padded
 *   text type 356 (collation 1) "KO_TEST_NOCASE": ASCII letters compared
 *           without case, keys upper-cased, attribute 7, no pattern routines
 *   text type 612 (collation 2) "KO_TEST_REVERSE": bytes in reverse order,
 *           its own to_wide and a CONTAINING of its own (prefix test)
 *   text type 868 (collation 3): three bytes per character, no to_wide
 *   text type 1124 (collation 4): no compare routine
 *   converter set 100 -> ASCII (2): bytes above 127 become "?"
 *   set 102: an init routine that fails
 * kointl2 knows set 110 "KO_TEST_SECOND" and set 100 under the name
 * "KO_TEST_LATIN_TWO" (which kointl answers first). */

#include <string.h>

#include "ko_intl_library.h"

#define KO_EXPORT __attribute__((visibility("default")))
/* kointl2 leaves some of the routines aside. */
#define KO_KOINTL_ONLY __attribute__((unused))

static const uint8_t blank = ' ';
static int module_entry_calls = 0;
static uint16_t last_kind = 0, last_first = 0, last_second = 0;

/* ---- character set 100 ---- */

static size_t bytes_to_wide(LibraryConverter* self, uint8_t* destination, size_t destination_length,
                            const uint8_t* source, size_t source_length, uint16_t* error, size_t* consumed) {
    (void)self;
    if (!destination) {
        *error = 0;
        *consumed = 0;
        return 2 * source_length;
    }
    size_t n = source_length < destination_length / 2 ? source_length : destination_length / 2;
    for (size_t i = 0; i < n; ++i) {
        uint16_t code = source[i];
        memcpy(destination + 2 * i, &code, 2);
    }
    *consumed = n;
    *error = n < source_length ? KO_INTL_CONVERT_SHORT : KO_INTL_CONVERT_OK;
    return 2 * n;
}

static size_t wide_to_bytes(LibraryConverter* self, uint8_t* destination, size_t destination_length,
                            const uint8_t* source, size_t source_length, uint16_t* error, size_t* consumed) {
    (void)self;
    if (!destination) {
        *error = 0;
        *consumed = 0;
        return source_length / 2;
    }
    size_t i = 0;
    *error = KO_INTL_CONVERT_OK;
    for (; 2 * i + 1 < source_length; ++i) {
        uint16_t code;
        memcpy(&code, source + 2 * i, 2);
        if (i >= destination_length) {
            *error = KO_INTL_CONVERT_SHORT;
            break;
        }
        if (code > 255) {
            *error = KO_INTL_CONVERT_UNMAPPABLE;
            break;
        }
        destination[i] = (uint8_t)code;
    }
    *consumed = 2 * i;
    return i;
}

static void fill_converter(LibraryConverter* converter, uint16_t source, uint16_t target, KoIntlConvert routine) {
    converter->id = 1;
    converter->name = "KO_TEST_UCS2";
    converter->source = source;
    converter->target = target;
    converter->convert = routine;
}

static int16_t init_latin(void* structure, uint16_t id, uint16_t second) {
    LibraryCharset* charset = (LibraryCharset*)structure;
    if (second != 0)
        return 1;
    charset->id = id;
#ifdef KO_TEST_SECOND
    charset->name = id == 110 ? "KO_TEST_SECOND" : "KO_TEST_LATIN_TWO";
#else
    charset->name = "KO_TEST_LATIN";
#endif
    charset->min_bytes_per_char = 1;
    charset->max_bytes_per_char = 1;
    charset->space_length = 1;
    charset->space = &blank;
    fill_converter(&charset->to_ucs2, id, 8, bytes_to_wide);
    fill_converter(&charset->from_ucs2, 8, id, wide_to_bytes);
    return 0;
}

KO_KOINTL_ONLY static int16_t init_failing(void* structure, uint16_t id, uint16_t second) {
    (void)structure;
    (void)id;
    (void)second;
    return 1;
}

/* ---- text types of set 100 ---- */

static uint8_t upper_byte(uint8_t c) { return c >= 'a' && c <= 'z' ? (uint8_t)(c - 32) : c; }

static size_t key_length(LibraryCollation* self, size_t length) {
    (void)self;
    return length;
}

static size_t upper_key(LibraryCollation* self, size_t source_length, const uint8_t* source, size_t key_capacity,
                        uint8_t* key, uint16_t key_flag) {
    (void)self;
    (void)key_flag;
    size_t n = source_length < key_capacity ? source_length : key_capacity;
    for (size_t i = 0; i < n; ++i)
        key[i] = upper_byte(source[i]);
    while (n > 0 && key[n - 1] == ' ')
        --n;
    return n;
}

/* Orders two texts, the shorter read as padded with blanks; fold: compare
 * without case; reverse: the opposite order. */
static int ordered(size_t length1, const uint8_t* text1, size_t length2, const uint8_t* text2, int fold, int reverse) {
    size_t longest = length1 > length2 ? length1 : length2;
    for (size_t i = 0; i < longest; ++i) {
        uint8_t a = i < length1 ? text1[i] : ' ';
        uint8_t b = i < length2 ? text2[i] : ' ';
        if (fold) {
            a = upper_byte(a);
            b = upper_byte(b);
        }
        if (a != b)
            return (a < b ? -1 : 1) * (reverse ? -1 : 1);
    }
    return 0;
}

static int compare_plain(LibraryCollation* self, size_t l1, const uint8_t* t1, size_t l2, const uint8_t* t2) {
    (void)self;
    return ordered(l1, t1, l2, t2, 0, 0);
}
static int compare_nocase(LibraryCollation* self, size_t l1, const uint8_t* t1, size_t l2, const uint8_t* t2) {
    (void)self;
    return ordered(l1, t1, l2, t2, 1, 0) * 5; /* any magnitude: the server reads the sign */
}
static int compare_reverse(LibraryCollation* self, size_t l1, const uint8_t* t1, size_t l2, const uint8_t* t2) {
    (void)self;
    return ordered(l1, t1, l2, t2, 0, 1);
}

static uint16_t upper_char(LibraryCollation* self, uint16_t c) {
    (void)self;
    return c < 256 ? upper_byte((uint8_t)c) : c;
}
static uint16_t lower_char(LibraryCollation* self, uint16_t c) {
    (void)self;
    return c >= 'A' && c <= 'Z' ? (uint16_t)(c + 32) : c;
}
static size_t upper_string(LibraryCollation* self, size_t source_length, const uint8_t* source,
                           size_t destination_length, uint8_t* destination) {
    (void)self;
    size_t n = source_length < destination_length ? source_length : destination_length;
    for (size_t i = 0; i < n; ++i)
        destination[i] = upper_byte(source[i]);
    return n;
}
static size_t to_wide(LibraryCollation* self, uint8_t* destination, size_t destination_length,
                      const uint8_t* source, size_t source_length, uint16_t* error, size_t* consumed) {
    (void)self;
    return bytes_to_wide(0, destination, destination_length, source, source_length, error, consumed);
}
static int prefix_contains(void* context, LibraryCollation* self, const uint8_t* value, size_t value_length,
                           const uint8_t* pattern, size_t pattern_length) {
    (void)context;
    (void)self;
    return pattern_length <= value_length && memcmp(value, pattern, pattern_length) == 0;
}

static void fill_text_type(LibraryCollation* type, uint16_t id, const char* name, KoIntlCompare compare) {
    type->id = id;
    type->name = name;
    type->charset_id = 100;
    type->bytes_per_char = 1;
    type->key_length = key_length;
    type->string_to_key = upper_key;
    type->compare = compare;
    type->upper_char = upper_char;
    type->lower_char = lower_char;
    type->upper_string = upper_string;
}

KO_KOINTL_ONLY static int16_t init_text_type(void* structure, uint16_t id, uint16_t second) {
    LibraryCollation* type = (LibraryCollation*)structure;
    if (second != 0)
        return 1;
    switch (id) {
    case 100:
        fill_text_type(type, id, "KO_TEST_LATIN", compare_plain);
        return 0;
    case 356:
        fill_text_type(type, id, "KO_TEST_NOCASE", compare_nocase);
        type->attribute = 7;
        return 0;
    case 612:
        fill_text_type(type, id, "KO_TEST_REVERSE", compare_reverse);
        type->to_wide = to_wide;
        type->contains = prefix_contains;
        return 0;
    case 868:
        fill_text_type(type, id, "KO_TEST_WIDE3", compare_plain);
        type->bytes_per_char = 3;
        return 0;
    case 1124:
        fill_text_type(type, id, "KO_TEST_NO_COMPARE", 0);
        return 0;
    }
    return 1;
}

/* ---- converter 100 -> ASCII ---- */

static size_t latin_to_ascii(LibraryConverter* self, uint8_t* destination, size_t destination_length,
                             const uint8_t* source, size_t source_length, uint16_t* error, size_t* consumed) {
    (void)self;
    if (!destination) {
        *error = 0;
        *consumed = 0;
        return source_length;
    }
    size_t n = source_length < destination_length ? source_length : destination_length;
    for (size_t i = 0; i < n; ++i)
        destination[i] = source[i] > 127 ? '?' : source[i];
    *consumed = n;
    *error = n < source_length ? KO_INTL_CONVERT_SHORT : KO_INTL_CONVERT_OK;
    return n;
}

KO_KOINTL_ONLY static int16_t init_converter(void* structure, uint16_t target, uint16_t source) {
    LibraryConverter* converter = (LibraryConverter*)structure;
    if (target != 2 || source != 100)
        return 1;
    converter->id = 42;
    converter->name = "KO_TEST_TO_ASCII";
    converter->source = source;
    converter->target = target;
    converter->convert = latin_to_ascii;
    return 0;
}

/* ---- the entries ---- */

static int16_t lookup(uint16_t kind, KoIntlRoutine* init, uint16_t first, uint16_t second) {
    last_kind = kind;
    last_first = first;
    last_second = second;
#ifdef KO_TEST_SECOND
    if (kind == KO_INTL_KIND_CHARSET && (first == 110 || first == 100)) {
        *init = (KoIntlRoutine)init_latin;
        return 0;
    }
#else
    if (kind == KO_INTL_KIND_CHARSET && first == 100) {
        *init = (KoIntlRoutine)init_latin;
        return 0;
    }
    if (kind == KO_INTL_KIND_CHARSET && first == 102) {
        *init = (KoIntlRoutine)init_failing;
        return 0;
    }
    if (kind == KO_INTL_KIND_TEXT_TYPE && (first == 100 || first == 356 || first == 612 || first == 868 || first == 1124)) {
        *init = (KoIntlRoutine)init_text_type;
        return 0;
    }
    if (kind == KO_INTL_KIND_CONVERTER && first == 2 && second == 100) {
        *init = (KoIntlRoutine)init_converter;
        return 0;
    }
#endif
    return 1;
}

#ifdef KO_TEST_SECOND
KO_EXPORT int16_t LD2_lookup(uint16_t kind, KoIntlRoutine* init, uint16_t first, uint16_t second) {
    return lookup(kind, init, first, second);
}
#else
KO_EXPORT int16_t LD_lookup(uint16_t kind, KoIntlRoutine* init, uint16_t first, uint16_t second) {
    return lookup(kind, init, first, second);
}
#endif

/* The last (kind, first, second) the lookup entry was asked. */
KO_EXPORT void ko_intl_last_asked(uint16_t* kind, uint16_t* first, uint16_t* second) {
    *kind = last_kind;
    *first = last_first;
    *second = last_second;
}

/* Module entries: the server must never ask them of a library. */
KO_EXPORT KoIntlRoutine KO_CharSet_lookup(uint16_t first, uint16_t second) {
    (void)first;
    (void)second;
    ++module_entry_calls;
    return 0;
}
KO_EXPORT KoIntlRoutine KO_texttype_lookup(uint16_t first, uint16_t second) {
    (void)first;
    (void)second;
    ++module_entry_calls;
    return 0;
}
KO_EXPORT KoIntlRoutine KO_CsConvert_lookup(uint16_t first, uint16_t second) {
    (void)first;
    (void)second;
    ++module_entry_calls;
    return 0;
}
KO_EXPORT int ko_intl_module_entry_calls(void) { return module_entry_calls; }
