// charset_libraries.h: character sets, text types and converters from
// outside the server: the character-set modules and the libraries kointl
// and kointl2 of the "intl" directory, and the external functions a
// database declares under reserved names; the objects that wrap what they
// fill, and the installation of these sources beneath the character-set
// cache.
#pragma once

// Where objects come from once the built-in ones are asked (the cache asks
// in this order; the ids are those each source is asked with):
//   what           module entry (first, second)           library kind (first, second)
//   character set  "KO_CharSet_lookup"   (set, 0)          55 (set, 0)
//   text type      "KO_texttype_lookup"  (text type, 0)    54 (text type, 0)
//   converter      "KO_CsConvert_lookup" (source, target)  56 (target, source)
// A library kind is asked of "LD_lookup" in kointl, then of "LD2_lookup" in
// kointl2, then of the database's external function "USER_CHARSET_%03d"
// (set), "USER_TEXTTYPE_%03d" (text type) or "USER_TRANSLATE_%03d_%03d"
// (target, source).
//
// Confinement: every file this module loads lies inside "intl" under the
// server's root directory, checked on the resolved path (PluginManager).
// That holds for the module an external function's declaration names as
// well: a declaration can pick a library of "intl" by name but never make
// the server load one from anywhere else, whatever UdfAccess allows.
//
// The two managers (modules, libraries) are made on first use and live for
// the process; "intl" is scanned for modules once, so a module added later
// is seen only after a restart.  kointl and kointl2 are never asked for the
// module entries.  Lookups are serialised by a lock of this module.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/data/intl/intl_objects.h"
#include "ko_intl_library.h"

namespace Kolvane {

enum class IntlLookupKind : uint16_t {
    text_type = KO_INTL_KIND_TEXT_TYPE,
    charset = KO_INTL_KIND_CHARSET,
    converter = KO_INTL_KIND_CONVERTER,
};

// ---- declared external functions ----

// One argument position of a declared function.
struct IntlFunctionArgument {
    uint8_t dtype = 0;      // DataType of the declared type (DT_SMALLINT, DT_CHAR, ...)
    int32_t mechanism = 0;  // 0 by value, 1 by reference, 2 by descriptor, ...
};

// What the function registry knows of a declared function.
struct IntlFunctionDeclaration {
    std::string module;                           // as the catalogue names it
    std::string entry;                            // the entry point (cut at its first blank here)
    uint16_t return_position = 0;                 // 0: the function returns its result
    uint16_t argument_count = 0;                  // positions other than the return argument
    std::vector<IntlFunctionArgument> positions;  // 0 .. highest position
};

// Answers the declaration of the thread's database's function of that name;
// false when there is none.  Installed by the function registry; null (the
// default) means no database function is ever asked.
using IntlFunctionLookup = bool (*)(const char* name, IntlFunctionDeclaration* declaration);
void CSET_install_function_lookup(IntlFunctionLookup lookup);

// Whether a declaration may serve as the init routine of that kind: the
// result is position 0, SMALLINT by value; exactly 2 arguments besides it
// (3 for converters), the highest position equal to that number; the first
// and the next-to-last argument SMALLINT; the last CHAR by reference.
bool CSET_function_fits(IntlLookupKind kind, const IntlFunctionDeclaration& declaration);

// ---- the three lookups ----

// Asks the character-set modules of "intl" (kointl and kointl2 excluded),
// newest first, for the entry; the first routine one answers, or null.
// Loads every module of "intl" on the first call of the process.
KoIntlRoutine CSET_module_lookup(const char* entry_name, uint16_t first_id, uint16_t second_id);

// Asks kointl ("LD_lookup"), kointl2 ("LD2_lookup") and the declared
// external function of the kind, in that order; the first init routine
// found, or null.  A missing library, entry or declaration gives nothing and
// the next source is asked.
KoIntlInit CSET_library_lookup(IntlLookupKind kind, uint16_t first_id, uint16_t second_id);

// The makers that build the wrapper objects of a kind; only the one of the
// kind asked is set.  Each repeats the library lookup with its own ids,
// fills a zeroed structure of the pool through the init routine and wraps
// it; null when the init routine fails or the structure cannot be used (a
// text type lacking a required routine; a character set with no character
// width, or no space character).
struct LibraryWrapperMakers {
    CollationMaker text_type = nullptr;
    CharsetMaker charset = nullptr;
    ConverterMaker converter = nullptr;
};

// The maker of the kind when the library lookup finds the object, else
// none.  A kind other than 54, 55 and 56 is bugcheck 1.
LibraryWrapperMakers CSET_library_wrapper(uint16_t kind, uint16_t first_id, uint16_t second_id);

// Installs the modules and libraries as the character-set cache's external
// sources (CSET_install_external_sources).  The server calls it once at
// start-up.
void CSET_install_external_libraries();

// Forgets both managers, unloading what they loaded (tests: another root).
// Objects made from their routines must be gone first.
void CSET_reset_external_libraries();

}  // namespace Kolvane
