// module.h: shared libraries loaded into the process: the "loadable" probe of
// a file, loading by absolute path, looking an export up by name, unloading,
// and the host's spelling of library file names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace Kolvane::plat {

// A loaded library; null means none.  The host counts loads of one file:
// loading a file that is loaded already gives the same handle and one more
// count, and each successful module_load needs one module_unload.
using ModuleHandle = void*;

// The file name extension of a shared library on this host.
inline constexpr std::string_view kModuleSuffix = ".so";

// Whether the file at path is one that module_load would hand to the loader:
// a regular file (after symbolic links) that this process can open for
// reading and whose first four bytes are the ELF magic 7F 'E' 'L' 'F'.  The
// file is only opened and read, never loaded; a FIFO or device never blocks
// the probe.  "\" in the path is read as "/".
bool module_is_loadable(std::string_view path);

// Loads the library at path, resolving every symbol now and keeping them
// local to it.  Only an absolute path is taken, so that the loader never
// searches its own directories or the current directory; a relative path is
// refused with Cond::invalid.  A file that fails module_is_loadable is
// refused before the loader sees it (Cond::not_found when it is not there,
// Cond::access_denied when it cannot be read, Cond::invalid otherwise); a
// file the loader rejects gives Cond::invalid with sys 0.  -> the handle, or
// null with *error set.  error may be null.
ModuleHandle module_load(std::string_view path, OsError* error);

// The address of the named export of a loaded library, or null when it has
// none (or the handle or name is null).
void* module_lookup(ModuleHandle module, const char* name);

// Gives back one load of a library; the last one unmaps it.  Null is ignored.
void module_unload(ModuleHandle module);

// The host's name for a library file: a name longer than four characters
// that ends in ".dll" (compared case-blind) gets ".so" in its place; any
// other name is returned unchanged.
std::string module_file_name(std::string_view name);

// Whether the library at path is mapped into the process now.  Never loads
// it (a file that fails module_is_loadable is not resident).
bool module_is_resident(std::string_view path);

// How many times module_load has handed a file to the host's loader in this
// process (tests use it to show that a refused file never got there).
uint64_t module_loader_calls();

}  // namespace Kolvane::plat
