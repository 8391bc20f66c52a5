// builtin_functions.h: the external functions the server carries inside
// itself, the table that names them by (module, entry point), and the
// installation of that table into the module resolver.
#pragma once

#include <cstdint>

// The built-in routines, with C linkage like the functions of a loaded
// module.
extern "C" {

// Writes "<value> is a number" into text, which holds 20 characters (the
// declared CHAR(20) result), cut to 20 characters when it is longer, and
// fills it with blanks up to 20.  No terminator is written.  -> 0.
int32_t test_function(int32_t value, char* text);

// -> first when it is not 0, else second.
intptr_t UDF_first_non_zero(intptr_t first, intptr_t second);
}

namespace Kolvane {

// One row of the built-in table; the table ends with a row of nulls.
struct BuiltinEntry {
    const char* module;
    const char* entry;
    void* routine;
};

// The table:
//   "test_module"  "test_function"  test_function
//   "test_module"  "ni"             UDF_first_non_zero
//   "test_module"  "ns"             UDF_first_non_zero
//   "test_module"  "nn"             UDF_first_non_zero
//   null           null             null
const BuiltinEntry* UDF_builtin_table();

// The routine of the row whose module and entry equal the names exactly
// (case-sensitive), each name first cut at its first blank; null when there
// is none or a name is null.
void* UDF_builtin_entry(const char* module, const char* entry);

// The same after removing the root directory (CONF_read_root_directory,
// "\" read as "/") from the front of the module name, when it begins with it.
void* UDF_builtin_entry_by_path(const char* module, const char* entry);

// Installs the table as the module resolver's built-in lookup
// (MODL_set_builtin_lookup), so that MODL_resolve_function answers the
// table's entries before it loads anything, under the same UdfAccess rule
// as every library: the built-in module counts as one in the first listed
// directory, so "Full" and "Restrict <dirs>" allow its entries and "None"
// refuses them (the resolver then finds nothing of that name either).  The
// server calls it once at start-up, before any request is compiled.
void UDF_install_builtin_lookup();

}  // namespace Kolvane
