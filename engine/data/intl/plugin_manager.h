// plugin_manager.h: module managers: sets of loadable modules found by name
// in search directories of the server's own or loaded a whole directory at
// a time, their entry points, and the process-wide plug-in manager whose
// modules get "register_plugin" called once per process.
#pragma once

// Confinement: a module is loaded only from inside one of its manager's
// search directories.  The candidate path and the directory are both made
// canonical (every symbolic link resolved) and compared component by
// component, so "plugins_evil/x" is not inside "plugins", a link inside the
// directory that points outside leads outside, and a name with a ".."
// component is refused before anything is resolved.  Whether a file is a
// module is answered by reading its first bytes (MODL_can_load_as_data);
// only a file that passes both tests is handed to the loader.
//
// Lifetimes: a manager owns its modules; every holder of a reference raises
// and lowers a module's use count, but no module is unloaded before its
// manager is destroyed (the process's managers at process exit).  The
// managers are used inside the engine scheduler and take no locks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/modules.h"

namespace Kolvane {

class PluginManager;

// One module of a manager.
class PluginModule {
public:
    virtual ~PluginModule();  // unlinks the module from its manager's list
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // The address of the named export, or null.
    virtual void* find_symbol(const char* name) = 0;
    // Gives the loaded library back (the module stays in the list).
    virtual void unload() {}

    // The name it was asked for by, or the full path it was found at.
    const std::string& name() const { return name_; }
    int32_t use_count() const { return use_count_; }
    void add_reference() { ++use_count_; }
    void drop_reference() { --use_count_; }

protected:
    explicit PluginModule(std::string name) : name_(std::move(name)) {}

private:
    friend class PluginManager;

    int32_t use_count_ = 0;
    std::string name_;
    PluginModule* next_ = nullptr;
    PluginModule** link_ = nullptr;  // the link that points at this module
};

// A reference to a module, dropped when it goes.
class PluginReference {
public:
    PluginReference() = default;
    explicit PluginReference(PluginModule* module) : module_(module) {}  // takes over a raised count
    ~PluginReference() { reset(); }
    PluginReference(PluginReference&& other) noexcept : module_(other.module_) { other.module_ = nullptr; }
    PluginReference(const PluginReference&) = delete;
    PluginReference& operator=(const PluginReference&) = delete;

    PluginModule* get() const { return module_; }
    PluginModule* operator->() const { return module_; }
    explicit operator bool() const { return module_ != nullptr; }
    void reset() {
        if (module_)
            module_->drop_reference();
        module_ = nullptr;
    }

private:
    PluginModule* module_ = nullptr;
};

class PluginManager {
public:
    // root: the directory root-relative search paths are under; empty: the
    // server's root directory (vtd__path_in_root), read when needed.
    explicit PluginManager(std::string root = std::string()) : root_(std::move(root)) {}
    ~PluginManager();  // deletes every module
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Appends the pair unless it is there already.
    void add_search_path(const std::string& path, bool relative_to_root);
    // Removes the first equal pair.
    void remove_search_path(const std::string& path, bool relative_to_root);
    // A file name (compared with case, without its directory) that loading a
    // whole directory skips.
    void add_excluded_name(const std::string& file_name);

    // The module of that name (same bytes; case matters), loaded when it is
    // not yet in the list, with a reference for the caller; empty when no
    // search directory holds it.  A relative name is tried in each search
    // directory in order, as given (the module then bears that name) and
    // with the library suffix (then it bears the full path); an absolute
    // name only when it lies inside a search directory.
    PluginReference find_module(std::string_view name);

    // Loads every module of every search directory that is not yet in the
    // list, not an excluded name and a module file; each bears its full
    // path.  -> how many were loaded.
    int load_all_modules();

    size_t search_path_count() const { return search_paths_.size(); }

    // The modules, newest first (for walking with the module's next()).
    PluginModule* first_module() const { return modules_; }
    static PluginModule* next_module(const PluginModule* module) { return module->next_; }

private:
    struct SearchPath {
        std::string path;
        bool relative_to_root;
        bool operator==(const SearchPath&) const = default;
    };

    std::string directory_of(const SearchPath& search) const;
    PluginModule* find_loaded(std::string_view name) const;
    PluginModule* load_file(const std::string& path, const std::string& directory, const std::string& name);
    void push_front(PluginModule* module);

    std::string root_;
    std::vector<SearchPath> search_paths_;
    std::vector<std::string> excluded_;
    PluginModule* modules_ = nullptr;
};

// Whether path lies inside directory (both absolute), by their canonical
// components; a ".." component anywhere refuses.
bool PLUGIN_path_inside(std::string_view path, std::string_view directory);

// The process's plug-in manager (search directory "plugins" under the root
// once PLUGIN_load_all has run), made on first use.
PluginManager& PLUGIN_manager();

// PLUGIN_manager().find_module(name); null name: empty.
PluginReference PLUGIN_find_module(const char* name);

// Once per process (later calls do nothing): adds "plugins" under the root
// to the plug-in manager, loads that directory, and calls the entry
// "register_plugin" of every module that has it, newest first, with the
// address of a variable that holds a reference to the module.  Modules
// without the entry stay loaded.
void PLUGIN_load_all();

// The entry a plug-in module exports.
using PluginRegisterRoutine = void (*)(PluginModule** module);

}  // namespace Kolvane
