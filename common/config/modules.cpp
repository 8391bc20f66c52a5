// modules.cpp: the entry-point resolver with its list of loaded modules,
// loading through the UdfAccess list, and LoadedModule.
#include "common/config/modules.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "common/memory/memory_pool.h"
#include "common/config/path_utils.h"

namespace plat = Kolvane::plat;

namespace Kolvane {

namespace {

std::atomic<BuiltinEntryLookup> builtin_lookup{nullptr};

UdfModule* loaded_modules = nullptr;  // newest first

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool ends_with_case_blind(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && FNAME_equal_case_blind(text.substr(text.size() - end.size()), end);
}

std::string host_file_name(std::string_view name) { return plat::module_file_name(FNAME_forward_slashes(name)); }

// The absolute path a module name stands for under the UdfAccess list, or
// empty when there is none.
std::string module_path(std::string_view file_name) {
    std::string file = host_file_name(file_name);
    std::string directory, name;
    FNAME_split_dir_and_name(&directory, &name, file);
    if (directory.empty() && FNAME_is_relative_path(file)) {
        std::string located;
        UdfDirectoryList::instance().locate_file(&located, file, R_OK);
        file = std::move(located);
    }
    if (FNAME_is_relative_path(file)) {
        const char* root = CONF_read_root_directory();
        file = FNAME_join_path(root ? root : "", file);
    }
    if (FNAME_is_relative_path(file))
        return std::string();
    return file;
}

// A new record for the module loaded from file_name, named list_name; not yet
// in the list.  Null when the module is not allowed or does not load.
UdfModule* load_by_list(std::string_view list_name, std::string_view file_name) {
    if (list_name.size() > UINT16_MAX)
        return nullptr;
    const std::string path = module_path(file_name);
    if (path.empty() || !UdfDirectoryList::instance().allows_path(path))
        return nullptr;

    UdfModule* module;
    try {
        module = static_cast<UdfModule*>(MEM_default_pool()->allocate(sizeof(UdfModule) + list_name.size() + 1, 0));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    module->library = MODL_load_module_file(path.c_str());
    if (!module->library) {
        BlockPool::release(module);
        return nullptr;
    }
    module->next = nullptr;
    module->use_count = 0;
    module->name_length = static_cast<uint16_t>(list_name.size());
    char* name = reinterpret_cast<char*>(module + 1);
    std::memcpy(name, list_name.data(), list_name.size());
    name[list_name.size()] = '\0';
    return module;
}

void* lookup_with_underscore(plat::ModuleHandle library, const char* name) {
    if (void* address = plat::module_lookup(library, name))
        return address;
    const std::string underscored = std::string("_") + name;
    return plat::module_lookup(library, underscored.c_str());
}

}  // namespace

void MODL_set_builtin_lookup(BuiltinEntryLookup lookup) { builtin_lookup.store(lookup); }

void* MODL_resolve_function(const char* module, const char* entry) {
    if (!module || !entry)
        return nullptr;
    if (const BuiltinEntryLookup lookup = builtin_lookup.load())
        if (void* address = lookup(module, entry))
            return address;

    std::string entry_name(entry);
    MODL_trim_entry_name(entry_name.data());
    entry_name.resize(std::strlen(entry_name.c_str()));

    UdfModule* loaded = MODL_find_loaded(module);
    if (!loaded) {
        const std::string_view name(module);
        loaded = load_by_list(name, name);
        if (!loaded && !ends_with(name, ".") && !ends_with_case_blind(name, ".dll") &&
            !ends_with(name, plat::kModuleSuffix)) {
            std::string with_suffix(name);
            with_suffix += plat::kModuleSuffix;
            loaded = load_by_list(name, with_suffix);
        }
        if (!loaded)
            return nullptr;
        loaded->next = loaded_modules;
        loaded_modules = loaded;
    }
    ++loaded->use_count;
    return lookup_with_underscore(loaded->library, entry_name.c_str());
}

UdfModule* MODL_load_by_list(const char* module, const char* /*entry*/) {
    if (!module)
        return nullptr;
    return load_by_list(module, module);
}

UdfModule* MODL_find_loaded(const char* module) {
    if (!module)
        return nullptr;
    const std::string_view name(module);
    for (UdfModule* entry = loaded_modules; entry; entry = entry->next)
        if (entry->name_length == name.size() && std::memcmp(entry->name(), name.data(), name.size()) == 0)
            return entry;
    return nullptr;
}

void MODL_unload(UdfModule* module) {
    if (!module || --module->use_count >= 1)
        return;
    for (UdfModule** link = &loaded_modules; *link; link = &(*link)->next) {
        if (*link == module) {
            *link = module->next;
            break;
        }
    }
    plat::module_unload(module->library);
    BlockPool::release(module);
}

plat::ModuleHandle MODL_load_module_file(const char* path) {
    if (!path)
        return nullptr;
    return plat::module_load(host_file_name(path), nullptr);
}

void MODL_trim_entry_name(char* name) {
    if (!name)
        return;
    if (char* blank = std::strchr(name, ' '))
        *blank = '\0';
}

LoadedModule::~LoadedModule() { plat::module_unload(library_); }

void* LoadedModule::lookup(const char* name) {
    if (!name)
        return nullptr;
    return lookup_with_underscore(library_, name);
}

std::unique_ptr<LoadedModule> MODL_load_library(const char* name) {
    const plat::ModuleHandle library = MODL_load_module_file(name);
    if (!library)
        return nullptr;
    std::unique_ptr<LoadedModule> module(new (std::nothrow) LoadedModule(library));
    if (!module)
        plat::module_unload(library);
    return module;
}

void MODL_add_dll_suffix(std::string* name) {
    if (name && !ends_with(*name, plat::kModuleSuffix))
        *name += plat::kModuleSuffix;
}

bool MODL_can_load_as_data(const char* name) { return name && plat::module_is_loadable(host_file_name(name)); }

}  // namespace Kolvane
