// plugin_manager.cpp: module managers and the process's plug-in manager.
#include "engine/data/intl/plugin_manager.h"

#include <mutex>

#include "common/config/path_utils.h"
#include "platform/module.h"
#include "qvapi.h"

namespace Kolvane {

namespace {

// Loads plug-in libraries from registered search directories, keeps them in one linked list and
// hands out counted references to them. A request looks in the list first, then tries the search
// paths in the order they were added. Both requests and directory scans load through load_file,
// which checks the path before it loads and links a module. The start-up pass scans the
// directories, then calls the entry routine of each listed module that has one.
constexpr const char* kPluginDirectory = "plugins";
constexpr const char* kRegisterEntry = "register_plugin";

// A module backed by a loaded library.
class LibraryModule final : public PluginModule {
public:
    LibraryModule(std::string name, std::unique_ptr<LoadedModule> library)
        : PluginModule(std::move(name)), library_(std::move(library)) {}
    // After unload the pointer is null and lookups answer null, although the module object itself
    // stays in the list.
    void* find_symbol(const char* name) override { return library_ ? library_->lookup(name) : nullptr; }
    void unload() override { library_.reset(); }

private:
    std::unique_ptr<LoadedModule> library_;
};

bool has_parent_component(std::string_view path) {
    for (const std::string& part : FNAME_split_components(path))
        if (part == "..")
            return true;
    return false;
}

std::string server_root() {
    char root[KO_PATH_LENGTH];
    vtd__path_in_root(root, "");
    return root;
}

// The file name of a path: after its last "\", else its last "/".
std::string_view file_name_of(std::string_view path) {
    size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos)
        cut = path.rfind('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

// link_ holds the address of whichever pointer leads here, the list head or the previous module's
// next_, so unlinking needs no search and no special case for the first module.
PluginModule::~PluginModule() {
    if (link_) {
        *link_ = next_;
        if (next_)
            next_->link_ = link_;
    }
}

// Compares whole components, not characters: /srv/plugins2/a is not inside /srv/plugins, because
// "plugins2" and "plugins" differ. Relative paths, paths with a ".." component and paths that
// cannot be made canonical answer false.
bool PLUGIN_path_inside(std::string_view path, std::string_view directory) {
    if (FNAME_is_relative_path(path) || FNAME_is_relative_path(directory) || has_parent_component(path) ||
        has_parent_component(directory))
        return false;
    const CanonicalOptions strict;
    std::vector<std::string> wanted, allowed;
    if (!FNAME_canonical_components(path, strict, &wanted) || !FNAME_canonical_components(directory, strict, &allowed))
        return false;
    if (wanted.size() <= allowed.size())
        return false;  // the directory itself is no module
    for (size_t i = 0; i < allowed.size(); ++i)
        if (wanted[i] != allowed[i])
            return false;
    return true;
}

PluginManager::~PluginManager() {
    // The destructor stores the next module in modules_ through link_, which is what moves this
    // loop forward and ends it.
    while (modules_)
        delete modules_;  // each unlinks itself
}

void PluginManager::add_search_path(const std::string& path, bool relative_to_root) {
    const SearchPath entry{path, relative_to_root};
    for (const SearchPath& known : search_paths_)
        if (known == entry)
            return;
    search_paths_.push_back(entry);
}

void PluginManager::remove_search_path(const std::string& path, bool relative_to_root) {
    const SearchPath entry{path, relative_to_root};
    for (auto it = search_paths_.begin(); it != search_paths_.end(); ++it) {
        if (*it == entry) {
            // erase invalidates the iterator, so the loop must end here; one match is enough
            // because add_search_path refuses duplicates.
            search_paths_.erase(it);
            return;
        }
    }
}

// Only load_all_modules consults these names, comparing them with the bare file name, suffix
// included; find_module does not.
void PluginManager::add_excluded_name(const std::string& file_name) { excluded_.push_back(file_name); }

std::string PluginManager::directory_of(const SearchPath& search) const {
    if (!search.relative_to_root)
        return FNAME_forward_slashes(search.path);
    return FNAME_join_path(root_.empty() ? server_root() : root_, FNAME_forward_slashes(search.path));
}

// Names must match exactly as stored: the name asked for, or the full path for modules found by a
// scan or by adding the suffix.
PluginModule* PluginManager::find_loaded(std::string_view name) const {
    for (PluginModule* module = modules_; module; module = module->next_)
        if (module->name_ == name)
            return module;
    return nullptr;
}

void PluginManager::push_front(PluginModule* module) {
    module->next_ = modules_;
    // The old head must be relinked before modules_ changes, since afterwards modules_ would no
    // longer lead to it.
    if (modules_)
        modules_->link_ = &module->next_;
    module->link_ = &modules_;
    modules_ = module;
}

PluginModule* PluginManager::load_file(const std::string& path, const std::string& directory, const std::string& name) {
    // The loader reads a ".dll" name as the host's library file: the checks
    // must see the file that is loaded.
    const std::string file = plat::module_file_name(path);
    // Both checks must precede the load, because loading a library can already run its
    // initialisation code.
    if (!MODL_can_load_as_data(file.c_str()) || !PLUGIN_path_inside(file, directory))
        return nullptr;
    std::unique_ptr<LoadedModule> library = MODL_load_library(file.c_str());
    if (!library)
        return nullptr;
    auto* module = new LibraryModule(name, std::move(library));
    push_front(module);
    module->add_reference();  // the list's
    return module;
}

PluginReference PluginManager::find_module(std::string_view asked) {
    if (PluginModule* known = find_loaded(asked)) {
        known->add_reference();
        return PluginReference(known);
    }
    const std::string name(asked);
    PluginModule* loaded = nullptr;
    if (FNAME_is_relative_path(name)) {
        // Each directory is tried with the plain name and then with the suffix before the next
        // one, so an earlier search path wins even if only its suffixed file exists. A name with
        // ".." is refused inside load_file.
        for (const SearchPath& search : search_paths_) {
            const std::string directory = directory_of(search);
            const std::string candidate = FNAME_join_path(directory, name);
            loaded = load_file(candidate, directory, name);
            if (loaded)
                break;
            std::string with_suffix = candidate;
            MODL_add_dll_suffix(&with_suffix);
            if (with_suffix != candidate && (loaded = load_file(with_suffix, directory, with_suffix)))
                break;
        }
    } else {
        for (const SearchPath& search : search_paths_) {
            const std::string directory = directory_of(search);
            // An absolute name is never joined to a directory; it is only accepted below one of
            // the search paths.
            if (!PLUGIN_path_inside(name, directory))
                continue;
            std::string with_suffix = name;
            MODL_add_dll_suffix(&with_suffix);
            loaded = load_file(name, directory, name);
            if (!loaded && with_suffix != name)
                loaded = load_file(with_suffix, directory, with_suffix);
            if (loaded)
                break;
        }
    }
    if (!loaded)
        return PluginReference();
    loaded->add_reference();  // the caller's
    return PluginReference(loaded);
}

int PluginManager::load_all_modules() {
    int count = 0;
    for (const SearchPath& search : search_paths_) {
        const std::string directory = directory_of(search);
        for (DirScanHandle scan = FNAME_open_dir_scan(nullptr, directory); scan->has_more();) {
            scan->next();
            const std::string& path = scan->current();
            // Scanned modules are stored under their full path, so a repeated scan neither loads
            // nor counts them again.
            if (find_loaded(path))
                continue;
            const std::string_view file_name = file_name_of(path);
            bool excluded = false;
            for (const std::string& name : excluded_)
                excluded = excluded || name == file_name;
            if (!excluded && load_file(path, directory, path))
                ++count;
        }
    }
    return count;
}

PluginManager& PLUGIN_manager() {
    static PluginManager manager;
    return manager;
}

PluginReference PLUGIN_find_module(const char* name) {
    if (!name)
        return PluginReference();
    return PLUGIN_manager().find_module(name);
}

void PLUGIN_load_all() {
    static std::once_flag once;
    // If the body throws, the flag stays unset and a later call runs it again; the search path is
    // then not added twice and modules already listed are not reloaded.
    std::call_once(once, [] {
        PluginManager& manager = PLUGIN_manager();
        manager.add_search_path(kPluginDirectory, true);
        manager.load_all_modules();
        // Modules are pushed at the front, so the last one loaded registers first. A module that
        // an entry routine causes to be loaded lands before the current position and is not
        // visited by this loop.
        for (PluginModule* module = manager.first_module(); module; module = PluginManager::next_module(module)) {
            // This reference covers the entry call and is handed to held, so the early continue
            // gives it up too.
            module->add_reference();
            PluginReference held(module);
            auto entry = reinterpret_cast<PluginRegisterRoutine>(module->find_symbol(kRegisterEntry));
            if (!entry)
                continue;
            // The entry routine gets the address of a copy, so overwriting the pointer cannot
            // derail the loop.
            PluginModule* reference = module;
            entry(&reference);
        }
    });
}

}  // namespace Kolvane
