// modules.h: libraries the server calls into: the (module, entry) resolver
// of external functions and blob filters with its loaded modules and their
// use counts, and LoadedModule for the character-set and plug-in loaders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/module.h"

namespace Kolvane {

// One module loaded by the resolver.  The process-wide list (newest first)
// holds them; each is a block of the default pool with the module name, as
// the caller gave it, right behind the record (name_length characters and a
// terminator).  The list is used inside the engine scheduler and has no lock
// of its own.
struct UdfModule {
    Kolvane::plat::ModuleHandle library;
    UdfModule* next;
    int32_t use_count;     // resolutions not yet given back with MODL_unload
    uint16_t name_length;  // without the terminator

    const char* name() const { return reinterpret_cast<const char*>(this + 1); }
};

// The built-in entry table lives above this layer: the engine installs its
// lookup here (UDF_install_builtin_lookup).  The lookup gets the names as the
// caller of MODL_resolve_function gave them and answers an address or null.
// Null uninstalls it.
using BuiltinEntryLookup = void* (*)(const char* module, const char* entry);
void MODL_set_builtin_lookup(BuiltinEntryLookup lookup);

// The address of an entry point, or null.  In order:
// 1. the built-in entry table (when a lookup is installed); its answer is the
//    result whatever UdfAccess says;
// 2. the entry name is cut at its first blank;
// 3. the module among the loaded ones, by the name as given; when it is not
//    loaded it is loaded through the UdfAccess list (below) by its name and,
//    when that fails and the name ends neither with "." nor ".dll"
//    (case-blind) nor ".so", by the name with ".so" appended; the module
//    joins the head of the list under the name as given, use count 0;
// 4. the module's use count goes up by one (every resolution that found or
//    loaded the module, whether the entry is there or not; MODL_unload gives
//    it back);
// 5. the module's export of the entry name, else of "_" and the entry name.
// Loading through the list: ".dll" at the end becomes ".so"; a name without
// a directory is looked for in the listed directories (the first where the
// file is readable); a name still relative is taken under the root
// directory; the absolute path so found must be allowed by the UdfAccess
// list, and exactly that path is loaded (never a bare name the system would
// search for).  Nothing here throws or logs.
void* MODL_resolve_function(const char* module, const char* entry);

// Loads a module through the UdfAccess list as step 3 of
// MODL_resolve_function does for one name (the rules under "Loading through
// the list" above): a name without a directory is looked for in the listed
// directories in their order and taken from the first that holds a readable
// file of that name.  The entry name plays no part in finding the file.
// -> a new record under the module name, use count 0, not yet in the list
// (MODL_unload gives it back), or null when the module is not allowed or
// does not load.
UdfModule* MODL_load_by_list(const char* module, const char* entry);

// The loaded module whose name has the same length and characters, or null.
UdfModule* MODL_find_loaded(const char* module);

// Counts one use of the module down; below 1 the module leaves the list, its
// library is unloaded and the record freed.  Null is ignored.
void MODL_unload(UdfModule* module);

// Loads the library at an absolute path, ".dll" at its end read as ".so".
// -> the handle, or null when the path is relative, the file is not loadable
// (MODL_can_load_as_data) or the system refuses it.
Kolvane::plat::ModuleHandle MODL_load_module_file(const char* path);

// Cuts the name at its first blank.
void MODL_trim_entry_name(char* name);

// A module's interface to its users: the address of a named export.
// Destroying it gives the module back.
class ModuleBase {
public:
    virtual void* lookup(const char* name) = 0;
    virtual ~ModuleBase() = default;

protected:
    ModuleBase() = default;
    ModuleBase(const ModuleBase&) = delete;
    ModuleBase& operator=(const ModuleBase&) = delete;
};

// A loaded library.  Owns one load of it, given back by the destructor.
class LoadedModule final : public ModuleBase {
public:
    explicit LoadedModule(Kolvane::plat::ModuleHandle library) : library_(library) {}
    ~LoadedModule() override;

    // The named export, else the export of "_" and the name; null when
    // neither exists.
    void* lookup(const char* name) override;

    Kolvane::plat::ModuleHandle library() const { return library_; }

private:
    Kolvane::plat::ModuleHandle library_;
};

// Loads the library at an absolute path (".dll" at its end read as ".so"),
// counting one more load when the process has it already.  -> the module, or
// null when it cannot be loaded (as MODL_load_module_file) or there is no
// memory.
std::unique_ptr<LoadedModule> MODL_load_library(const char* name);

// Appends the library suffix ".so" unless the name ends with it already.
void MODL_add_dll_suffix(std::string* name);

// Whether the named file (".dll" at its end read as ".so") could be loaded:
// a readable regular file with the ELF magic.  Only reads the file, never
// loads it, so it serves to test that a module file is there before loading.
bool MODL_can_load_as_data(const char* name);

}  // namespace Kolvane
