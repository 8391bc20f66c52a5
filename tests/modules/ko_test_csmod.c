/* ko_test_csmod.c: a character-set module for the external character-set
 * tests.  Its three lookup entries note the ids they were asked with and
 * answer the routine the test gave for that first id, else nothing (a
 * module's routines build the server's own C++ objects, so the test hands
 * in routines of its own).  It also carries an init routine that an
 * external function declared as USER_CHARSET_nnn can name: it fills set nnn
 * as "KO_TEST_USER", two bytes per character. */

#include <string.h>

#include "ko_intl_library.h"

#define KO_EXPORT __attribute__((visibility("default")))

enum { kCharset, kTextType, kConverter, kEntries };

static int calls[kEntries];
static uint16_t firsts[kEntries], seconds[kEntries];
static uint16_t answered_ids[kEntries];
static KoIntlRoutine answers[kEntries];
static const uint8_t wide_blank[2] = {' ', 0};

static KoIntlRoutine note(int entry, uint16_t first, uint16_t second) {
    ++calls[entry];
    firsts[entry] = first;
    seconds[entry] = second;
    return answers[entry] && answered_ids[entry] == first ? answers[entry] : 0;
}

/* From now on entry 0 (character set), 1 (text type) or 2 (converter)
 * answers routine when asked with that first id. */
KO_EXPORT void ko_csmod_answer(int entry, uint16_t first, KoIntlRoutine routine) {
    answered_ids[entry] = first;
    answers[entry] = routine;
}

KO_EXPORT KoIntlRoutine KO_CharSet_lookup(uint16_t first, uint16_t second) { return note(kCharset, first, second); }
KO_EXPORT KoIntlRoutine KO_texttype_lookup(uint16_t first, uint16_t second) { return note(kTextType, first, second); }
KO_EXPORT KoIntlRoutine KO_CsConvert_lookup(uint16_t first, uint16_t second) {
    return note(kConverter, first, second);
}

/* How often entry 0 (character set), 1 (text type) or 2 (converter) was
 * called, with the ids of its last call. */
KO_EXPORT int ko_csmod_asked(int entry, uint16_t* first, uint16_t* second) {
    *first = firsts[entry];
    *second = seconds[entry];
    return calls[entry];
}

static size_t copy_wide(LibraryConverter* self, uint8_t* destination, size_t destination_length,
                        const uint8_t* source, size_t source_length, uint16_t* error, size_t* consumed) {
    (void)self;
    if (!destination) {
        *error = 0;
        *consumed = 0;
        return source_length;
    }
    size_t n = source_length < destination_length ? source_length : destination_length;
    n &= ~(size_t)1;
    memcpy(destination, source, n);
    *consumed = n;
    *error = n < source_length ? KO_INTL_CONVERT_SHORT : KO_INTL_CONVERT_OK;
    return n;
}

KO_EXPORT int16_t ko_user_charset_init(void* structure, uint16_t id, uint16_t second) {
    LibraryCharset* charset = (LibraryCharset*)structure;
    if (second != 0)
        return 1;
    charset->id = id;
    charset->name = "KO_TEST_USER";
    charset->min_bytes_per_char = 2;
    charset->max_bytes_per_char = 2;
    charset->space_length = 2;
    charset->space = wide_blank;
    charset->to_ucs2.source = id;
    charset->to_ucs2.target = 8;
    charset->to_ucs2.convert = copy_wide;
    charset->from_ucs2.source = 8;
    charset->from_ucs2.target = id;
    charset->from_ucs2.convert = copy_wide;
    return 0;
}
